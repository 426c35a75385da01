// Accepted URLs, their components, and the error text of each refusal.

#include <Ostrand/Url.h>

#include <gmock/gmock.h>

#include <climits>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qv::tests
{
namespace
{

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

constexpr unsigned long kLimit = 4096;

// The URL of a target behind a fixed host, as a server parses its requests. The target begins
// at byte 20.
const std::string kBase = "http://127.0.0.1:80";

struct Outcome
{
    Url url;
    bool result;
    std::string error;
};

Outcome Parse(const std::string& text, bool strictUtf8 = true, unsigned long maxLength = kLimit)
{
    Outcome outcome;
    outcome.result = outcome.url.fromEncodedUtf8String(text, &outcome.error, strictUtf8, maxLength);
    return outcome;
}

void ExpectTaken(const Outcome& outcome)
{
    EXPECT_TRUE(outcome.result);
    EXPECT_TRUE(outcome.url.isValid());
    EXPECT_EQ(outcome.error, "");
}

void ExpectRefused(const Outcome& outcome, const std::string& error)
{
    EXPECT_FALSE(outcome.result);
    EXPECT_FALSE(outcome.url.isValid());
    EXPECT_EQ(outcome.error, error);
    EXPECT_EQ(outcome.url.scheme(), "");
    EXPECT_EQ(outcome.url.host(), "");
    EXPECT_EQ(outcome.url.port(), 0);
    EXPECT_EQ(outcome.url.path(), "");
    EXPECT_EQ(outcome.url.encodedPath(), "");
    EXPECT_THAT(outcome.url.pathSegments(), IsEmpty());
    EXPECT_EQ(outcome.url.query(), "");
    EXPECT_EQ(outcome.url.fragment(), "");
}

std::string Hex(unsigned char byte)
{
    constexpr char kDigits[] = "0123456789ABCDEF";
    return {kDigits[byte >> 4], kDigits[byte & 0xF]};
}

TEST(Url, IsNotValidAtFirst)
{
    const Url url;
    EXPECT_FALSE(url.isValid());
    EXPECT_EQ(url.path(), "");
}

TEST(Url, FallsIntoItsParts)
{
    const Outcome outcome =
        Parse("HTTPS://user:pass@Example.org:8443/a%20b/c%2Fd/?q=1&r=%20#top%20of");
    ExpectTaken(outcome);
    EXPECT_EQ(outcome.url.scheme(), "https");
    EXPECT_EQ(outcome.url.host(), "Example.org");
    EXPECT_EQ(outcome.url.port(), 8443);
    EXPECT_EQ(outcome.url.path(), "/a b/c/d/");
    EXPECT_EQ(outcome.url.encodedPath(), "/a%20b/c%2Fd/");
    EXPECT_THAT(outcome.url.pathSegments(), ElementsAre("a b", "c/d", ""));
    EXPECT_EQ(outcome.url.query(), "q=1&r=%20");
    EXPECT_EQ(outcome.url.fragment(), "top of");
}

TEST(Url, MayLackEveryPartButTheScheme)
{
    const struct
    {
        const char* text;
        const char* host;
        const char* path;
        const char* query;
        const char* fragment;
    } rows[] = {
        {"http://h", "h", "", "", ""},
        {"http://h/", "h", "/", "", ""},
        {"http://h?q", "h", "", "q", ""},
        {"http://h#f", "h", "", "", "f"},
        {"http://h/?", "h", "/", "", ""},
        {"http://h/#", "h", "/", "", ""},
        {"http://h/?#", "h", "/", "", ""},
        {"http://h/#f?g/h", "h", "/", "", "f?g/h"},
        {"http://h/?q?r/s", "h", "/", "q?r/s", ""},
        {"http:///p", "", "/p", "", ""},
        {"http://", "", "", "", ""},
        {"http:/p://x", "", "/p://x", "", ""},
        {"mailto:a@b", "", "a@b", "", ""},
        {"a+b-c.1:", "", "", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const Outcome outcome = Parse(row.text);
        ExpectTaken(outcome);
        EXPECT_EQ(outcome.url.host(), row.host);
        EXPECT_EQ(outcome.url.port(), 0);
        EXPECT_EQ(outcome.url.path(), row.path);
        EXPECT_EQ(outcome.url.query(), row.query);
        EXPECT_EQ(outcome.url.fragment(), row.fragment);
    }
}

TEST(Url, GivesThePathInSegments)
{
    const struct
    {
        const char* path;
        std::vector<std::string> segments;
    } rows[] = {
        {"", {}},
        {"/", {}},
        {"/a", {"a"}},
        {"/a/", {"a", ""}},
        {"/a/b%2Fc", {"a", "b/c"}},
        {"/a//b", {"a", "", "b"}},
        {"//", {"", ""}},
        {"/a/../b/./c", {"a", "..", "b", ".", "c"}},
        {"/%2e%2E/x", {"..", "x"}},
        {"/a%00b", {std::string("a\0b", 3)}},
        {"/a+b;c=d", {"a+b;c=d"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const Outcome outcome = Parse(kBase + row.path);
        ExpectTaken(outcome);
        EXPECT_EQ(outcome.url.encodedPath(), row.path);
        EXPECT_EQ(outcome.url.pathSegments(), row.segments);
    }
    const Outcome withoutSlash = Parse("urn:a/b");
    ExpectTaken(withoutSlash);
    EXPECT_THAT(withoutSlash.url.pathSegments(), ElementsAre("a", "b"));
    // Found by fuzzing: only the decoded path begins with a slash here.
    const Outcome encodedSlash = Parse("U:%2f/CA");
    ExpectTaken(encodedSlash);
    EXPECT_EQ(encodedSlash.url.path(), "//CA");
    EXPECT_THAT(encodedSlash.url.pathSegments(), ElementsAre("/", "CA"));
}

TEST(Url, TakesHostsOfEveryKind)
{
    const struct
    {
        const char* text;
        const char* host;
        uint16_t port;
    } rows[] = {
        {"http://localhost/", "localhost", 0},
        {"http://127.0.0.1:80/", "127.0.0.1", 80},
        {"http://[::1]/", "::1", 0},
        {"http://[::1]:8080/", "::1", 8080},
        {"http://[::1]:", "::1", 0},
        {"http://u:p@[2001:db8::17]:443?q", "2001:db8::17", 443},
        {"http://[::ffff:10.0.0.1]#f", "::ffff:10.0.0.1", 0},
        {"http://[1:2:3:4:5:6:7::]/", "1:2:3:4:5:6:7::", 0},
        {"http://[v1.future]/", "v1.future", 0},
        {"http://[V1f.a:b!]:1/", "V1f.a:b!", 1},
        {"http://a%20b.org/", "a b.org", 0},
        {"http://%C3%A4.org/", "\xC3\xA4.org", 0},
        {"http://user@h:1/", "h", 1},
        {"http://a-b_c~d!$&'()*+,;=e/", "a-b_c~d!$&'()*+,;=e", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const Outcome outcome = Parse(row.text);
        ExpectTaken(outcome);
        EXPECT_EQ(outcome.url.host(), row.host);
        EXPECT_EQ(outcome.url.port(), row.port);
    }
}

TEST(Url, RefusesHostsThatAreNone)
{
    const struct
    {
        const char* text;
        const char* error;
    } rows[] = {
        {"http://ho<st/", "character not allowed in a host at byte 10"},
        {"http://h|/", "character not allowed in a host at byte 9"},
        {"http://h\xC3\xA4/", "character not allowed in a host at byte 9"},
        {"http://us[er@h/", "character not allowed in a host at byte 10"},
        {"http://a@b@h/", "character not allowed in a host at byte 9"},
        {"http://a@b@[::1]/", "character not allowed in a host at byte 9"},
        {"http://@@/", "character not allowed in a host at byte 8"},
        {"http://u:1@h@", "character not allowed in a host at byte 11"},
        {"http://[::1/", "'[' without ']' at byte 8"},
        {"http://u@[::1/", "'[' without ']' at byte 10"},
        {"http://[", "'[' without ']' at byte 8"},
        {"http://[::1]x/", "']' not followed by a port or the end of the host at byte 13"},
        {"http://[::1]80/", "']' not followed by a port or the end of the host at byte 13"},
        {"http://[::1]]:80/", "']' not followed by a port or the end of the host at byte 13"},
        {"http://::1]/", "port followed by something else than '/', '?', '#' or the end at byte 9"},
        {"http://[]/", "host in brackets that is no address at byte 8"},
        {"http://[::g]/", "host in brackets that is no address at byte 8"},
        {"http://u@[1:2]:80/", "host in brackets that is no address at byte 10"},
        {"http://[127.0.0.1]/", "host in brackets that is no address at byte 8"},
        {"http://[1:2:3:4:5:6:7:8:9]/", "host in brackets that is no address at byte 8"},
        {"http://[::1%25eth0]/", "host in brackets that is no address at byte 8"},
        {"http://[v.x]/", "host in brackets that is no address at byte 8"},
        {"http://[v1]/", "host in brackets that is no address at byte 8"},
        {"http://[v1.]/", "host in brackets that is no address at byte 8"},
        {"http://[vg.x]/", "host in brackets that is no address at byte 8"},
        {"http://[v1.%41]/", "host in brackets that is no address at byte 8"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        ExpectRefused(Parse(row.text), row.error);
    }
}

TEST(Url, RefusesTextWithoutScheme)
{
    const struct
    {
        const char* text;
        const char* error;
    } rows[] = {
        {"", "no scheme at byte 1"},
        {"/path", "no scheme at byte 1"},
        {"path", "no scheme at byte 1"},
        {"//host/", "no scheme at byte 1"},
        {"://host/", "no scheme at byte 1"},
        {":", "no scheme at byte 1"},
        {"*", "no scheme at byte 1"},
        {"?a:b", "no scheme at byte 1"},
        {"#a:b", "no scheme at byte 1"},
        {"a/b:c", "no scheme at byte 1"},
        {"1http://h/", "character not allowed in a scheme at byte 1"},
        {"+http://h/", "character not allowed in a scheme at byte 1"},
        {"ht_tp://h/", "character not allowed in a scheme at byte 3"},
        {"htt\xC3\xA4://h/", "character not allowed in a scheme at byte 4"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        ExpectRefused(Parse(row.text), row.error);
    }
}

TEST(Url, TakesPortsUpTo65535)
{
    const struct
    {
        const char* text;
        uint16_t port;
    } rows[] = {
        {"http://h:/", 0},           {"http://h:0/", 0},        {"http://h:1/", 1},
        {"http://h:65535/", 65535},  {"http://h:65535", 65535}, {"http://h:65535?q", 65535},
        {"http://h:65535#f", 65535}, {"http://h:00080/", 80},   {"http://h:0000000080/", 80},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const Outcome outcome = Parse(row.text);
        ExpectTaken(outcome);
        EXPECT_EQ(outcome.url.port(), row.port);
    }
}

TEST(Url, RefusesOtherPorts)
{
    const std::string followed =
        "port followed by something else than '/', '?', '#' or the end at byte ";
    const struct
    {
        const char* text;
        std::string error;
    } rows[] = {
        {"http://127.0.0.1:80*", followed + "20"},
        {"http://127.0.0.1:80index.html", followed + "20"},
        {"http://127.0.0.1:80:81/", followed + "20"},
        {"http://127.0.0.1:80%2F", followed + "20"},
        {"http://127.0.0.1:80\\x", followed + "20"},
        {"http://127.0.0.1:80\xC3\xA4", followed + "20"},
        {"http://127.0.0.1:-1/", followed + "18"},
        {"http://127.0.0.1:80123", "port above 65535 at byte 18"},
        {"http://127.0.0.1:80123/", "port above 65535 at byte 18"},
        {"http://127.0.0.1:65536/", "port above 65535 at byte 18"},
        {"http://127.0.0.1:18446744073709551696/", "port above 65535 at byte 18"},
        {"http://[::1]:65536/", "port above 65535 at byte 14"},
        {"http://[::1]:80*", followed + "16"},
        {"http://u:1@h:65536/", "port above 65535 at byte 14"},
        {"http://u@[::1]:65536/", "port above 65535 at byte 16"},
        {"http://u@[::1]:8x/", followed + "17"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        ExpectRefused(Parse(row.text), row.error);
    }
}

TEST(Url, TakesWhatBrowsersSendAsIfPercentEncoded)
{
    for (const char c : std::string("|\\^`{}\"<>[]")) {
        SCOPED_TRACE(c);
        const std::string encoded = "%" + Hex(static_cast<unsigned char>(c));
        const std::string text = kBase + "/a" + c + "b?c" + c + "d";
        const Outcome outcome = Parse(text);
        ExpectTaken(outcome);
        EXPECT_EQ(outcome.url.path(), std::string("/a") + c + "b");
        EXPECT_EQ(outcome.url.encodedPath(), "/a" + encoded + "b");
        EXPECT_THAT(outcome.url.pathSegments(), ElementsAre(std::string("a") + c + "b"));
        EXPECT_EQ(outcome.url.query(), "c" + encoded + "d");

        ExpectRefused(Parse(text + "#e" + c), "character not allowed in a fragment at byte " +
                                                  std::to_string(text.size() + 3));
    }
}

TEST(Url, TakesRawUtf8AsIfPercentEncoded)
{
    const struct
    {
        const char* raw;
        const char* encoded;
    } rows[] = {
        {"\xC2\x80", "%C2%80"},
        {"\xC3\xA4", "%C3%A4"},
        {"\xDF\xBF", "%DF%BF"},
        {"\xE0\xA0\x80", "%E0%A0%80"},
        {"\xED\x9F\xBF", "%ED%9F%BF"},
        {"\xEF\xBF\xBF", "%EF%BF%BF"},
        {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},
        {"\xF4\x8F\xBF\xBF", "%F4%8F%BF%BF"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.encoded);
        for (const bool strictUtf8 : {false, true}) {
            const std::string raw = row.raw;
            const Outcome outcome = Parse(kBase + "/" + raw + "?" + raw + "#" + raw, strictUtf8);
            ExpectTaken(outcome);
            EXPECT_EQ(outcome.url.path(), "/" + raw);
            EXPECT_EQ(outcome.url.encodedPath(), std::string("/") + row.encoded);
            EXPECT_EQ(outcome.url.query(), row.encoded);
            EXPECT_EQ(outcome.url.fragment(), raw);
        }
    }
}

struct BadUtf8
{
    const char* name;
    std::string bytes;
    size_t at;
};

const BadUtf8 kBadUtf8[] = {
    {"continuation alone", "\x80", 0},
    {"last continuation alone", "\xBF", 0},
    {"start alone", "\xC3", 0},
    {"start before ASCII", "\xC3z", 0},
    {"overlong slash", "\xC0\xAF", 0},
    {"overlong two bytes", "\xC1\xBF", 0},
    {"overlong three bytes", "\xE0\x9F\xBF", 0},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0},
    {"first surrogate", "\xED\xA0\x80", 0},
    {"last surrogate", "\xED\xBF\xBF", 0},
    {"above the last character", "\xF4\x90\x80\x80", 0},
    {"five bytes", "\xF8\x88\x80\x80\x80", 0},
    {"FE", "\xFE", 0},
    {"FF", "\xFF", 0},
    {"cut three bytes", "\xE2\x82", 0},
    {"cut four bytes", "\xF0\x9F\x98", 0},
    {"good before bad", "a\xC3\xA4\xC3", 3},
};

TEST(Url, RefusesRawBytesThatAreNotUtf8)
{
    for (const auto& row : kBadUtf8) {
        SCOPED_TRACE(row.name);
        for (const bool strictUtf8 : {false, true}) {
            for (const char* const before : {"/", "/p?", "/p?q#", "/p/"}) {
                const std::string text = kBase + before;
                const std::string error =
                    "bytes that are not UTF-8 at byte " + std::to_string(text.size() + row.at + 1);
                ExpectRefused(Parse(text + row.bytes, strictUtf8), error);
            }
        }
    }
    ExpectRefused(Parse(kBase + "/\xC3%A4"), "bytes that are not UTF-8 at byte 21");
}

TEST(Url, RefusesEncodedBytesThatAreNotUtf8OnlyWhenStrict)
{
    for (const auto& row : kBadUtf8) {
        SCOPED_TRACE(row.name);
        std::string encoded;
        for (const char c : row.bytes)
            encoded += "%" + Hex(static_cast<unsigned char>(c));
        for (const char* const before : {"/", "/p?", "/p?q#", "/%41/"}) {
            const std::string text = kBase + before;
            ExpectRefused(Parse(text + encoded, true),
                          "percent-encoded bytes that are not UTF-8 at byte " +
                              std::to_string(text.size() + 3 * row.at + 1));
            ExpectTaken(Parse(text + encoded, false));
        }
        EXPECT_EQ(Parse(kBase + "/" + encoded, false).url.path(), "/" + row.bytes);
    }
}

TEST(Url, ReadsEachPartAloneWhenItLooksForUtf8)
{
    ExpectRefused(Parse(kBase + "/%C3/%A4"), "percent-encoded bytes that are not UTF-8 at byte 21");
    ExpectRefused(Parse(kBase + "/%C3?%A4"), "percent-encoded bytes that are not UTF-8 at byte 21");
    ExpectRefused(Parse("http://%C3%28/"), "percent-encoded bytes that are not UTF-8 at byte 8");
    ExpectTaken(Parse(kBase + "/%c3%A4"));
}

TEST(Url, RefusesSpacesAndControlCharactersEverywhere)
{
    const std::string whole = "http://u@h:80/p?q#f";
    for (int byte = 0; byte < 256; ++byte) {
        if (byte > 0x20 && byte != 0x7F)
            continue;
        SCOPED_TRACE(byte);
        for (size_t at = 0; at <= whole.size(); ++at) {
            std::string text = whole;
            text.insert(at, 1, static_cast<char>(byte));
            ExpectRefused(Parse(text),
                          (byte == ' ' ? "space at byte " : "control character at byte ") +
                              std::to_string(at + 1));
        }
    }
}

TEST(Url, RefusesPercentWithoutTwoHexadecimalDigits)
{
    const std::string error = "'%' not followed by two hexadecimal digits at byte ";
    for (const char* const before : {"http://", "http://h/", "http://h/%41", "http://h/?", "x:"}) {
        const std::string text = before;
        for (const char* const bad : {"%", "%4", "%4g", "%g4", "%%41", "%-1", "%/41", "%4\xC3"}) {
            SCOPED_TRACE(text + bad);
            ExpectRefused(Parse(text + bad), error + std::to_string(text.size() + 1));
        }
    }
    ExpectTaken(Parse("http://h/%0A%fF%00", false));
}

TEST(Url, RefusesASecondNumberSign)
{
    ExpectRefused(Parse("http://h/#a#b"), "character not allowed in a fragment at byte 12");
    ExpectRefused(Parse("http://h##"), "character not allowed in a fragment at byte 10");
}

TEST(Url, IsTakenUpToItsLengthWhichCountsWhatFollowsTheAuthority)
{
    const std::string tooLong = "path, query and fragment longer than 4096 bytes at byte ";
    const struct
    {
        const char* name;
        std::string before;
        std::string target;
        bool taken;
    } rows[] = {
        {"path of 4096", kBase, "/" + std::string(4095, 'a'), true},
        {"path of 4097", kBase, "/" + std::string(4096, 'a'), false},
        {"query of 4096", kBase, "?" + std::string(4095, 'a'), true},
        {"query of 4097", kBase, "?" + std::string(4096, 'a'), false},
        {"all parts of 4096", kBase, "/p?q#" + std::string(4091, 'a'), true},
        {"all parts of 4097", kBase, "/p?q#" + std::string(4092, 'a'), false},
        {"encoded, counted as it came", kBase, "/" + std::string(4092, 'a') + "%41", true},
        {"encoded, one byte more", kBase, "/" + std::string(4093, 'a') + "%41", false},
        {"tolerated, counted as it came", kBase, "/" + std::string(4095, '|'), true},
        {"long host of no weight", "http://" + std::string(9000, 'h'), "/" + std::string(4095, 'a'),
         true},
        {"without authority", "urn:", std::string(4096, 'a'), true},
        {"without authority, one byte more", "urn:", std::string(4097, 'a'), false},
        {"longer than all", kBase, "/" + std::string(1000000, 'a'), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome outcome = Parse(row.before + row.target);
        if (row.taken)
            ExpectTaken(outcome);
        else
            ExpectRefused(outcome, tooLong + std::to_string(row.before.size() + 4097));
    }
    ExpectTaken(Parse("http://h", true, 0));
    ExpectRefused(Parse("http://h/", true, 0),
                  "path, query and fragment longer than 0 bytes at byte 9");
    ExpectTaken(Parse("http://h/" + std::string(100000, 'a'), true, ULONG_MAX));
}

TEST(Url, KeepsNothingOfAnEarlierParseWhenItRefuses)
{
    Outcome outcome = Parse("https://h:1/p?q#f");
    ExpectTaken(outcome);
    outcome.result = outcome.url.fromEncodedUtf8String("http://h:x", &outcome.error, true, kLimit);
    ExpectRefused(outcome, "port followed by something else than '/', '?', '#' or the end "
                           "at byte 10");
    outcome.error.clear();
    outcome.result = outcome.url.fromEncodedUtf8String("a:b", &outcome.error, true, kLimit);
    ExpectTaken(outcome);
    EXPECT_EQ(outcome.url.host(), "");
    EXPECT_EQ(outcome.url.port(), 0);
    EXPECT_EQ(outcome.url.query(), "");
    EXPECT_EQ(outcome.url.fragment(), "");
}

Outcome ParseTarget(const std::string& target, const std::string& base = kBase)
{
    Outcome outcome;
    outcome.result =
        outcome.url.fromEncodedUtf8String(base + target, &outcome.error, true, kLimit, base.size());
    return outcome;
}

TEST(Url, CountsTheBytesOfATargetFromItsBeginning)
{
    const std::string followed = "port followed by something else than '/', '?', '#' or the end ";
    const struct
    {
        std::string target;
        std::string error;
    } rows[] = {
        {"*", followed + "at byte 1"},
        {"81x", followed + "at byte 3"},
        {":81/x", followed + "at byte 1"},
        // The port begins in the base.
        {"123", "port above 65535 at byte 1"},
        {"@h:65536/", "port above 65535 at byte 4"},
        {" ", "space at byte 1"},
        {"/a b", "space at byte 3"},
        {"/a\x01", "control character at byte 3"},
        {"/%zz", "'%' not followed by two hexadecimal digits at byte 2"},
        {"/ab%FF", "percent-encoded bytes that are not UTF-8 at byte 4"},
        {"/\xFF", "bytes that are not UTF-8 at byte 2"},
        {"/#a#", "character not allowed in a fragment at byte 4"},
        {"@a|b/", "character not allowed in a host at byte 3"},
        {"@[::1/", "'[' without ']' at byte 2"},
        {"@[1]/", "host in brackets that is no address at byte 2"},
        {"/" + std::string(4096, 'a'),
         "path, query and fragment longer than 4096 bytes at byte 4097"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        ExpectRefused(ParseTarget(row.target), row.error);
        if (row.target.front() == '/')
            ExpectRefused(ParseTarget(row.target, "https://[::1]"), row.error);
    }
}

TEST(Url, RefusesATargetThatLeavesNoHost)
{
    const struct
    {
        const char* target;
        const char* error;
    } rows[] = {
        {"@", "no host at byte 1"},     {"@/x", "no host at byte 1"},
        {"@?q", "no host at byte 1"},   {"@:80/x", "no host at byte 1"},
        {"81@#f", "no host at byte 3"}, {":pw@/x", "no host at byte 4"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        ExpectRefused(ParseTarget(row.target), row.error);
        ExpectTaken(Parse(kBase + row.target));
    }
    ExpectTaken(ParseTarget("@h/x"));
}

TEST(Url, RefusesEncodedControlCharactersInTheTargetOfARequest)
{
    for (unsigned byte = 0; byte < 0x80; ++byte) {
        const std::string encoded = "%" + Hex(static_cast<unsigned char>(byte));
        SCOPED_TRACE(encoded);
        const bool isControl = byte < 0x20 || byte == 0x7F;
        const bool mayBeInQuery = !isControl || byte == '\t' || byte == '\n' || byte == '\r';
        const std::string inPath = "percent-encoded control character in the path at byte ";
        const std::string inQuery = "percent-encoded control character in the query at byte ";
        for (const char* const after : {"", "/b", "?q", "#f"}) {
            const Outcome outcome = ParseTarget("/a" + encoded + after);
            if (isControl)
                ExpectRefused(outcome, inPath + "3");
            else
                ExpectTaken(outcome);
            ExpectTaken(Parse(kBase + "/a" + encoded + after));
        }
        for (const char* const after : {"", "d", "#f"}) {
            const Outcome outcome = ParseTarget("/?a=%20?" + encoded + after);
            if (mayBeInQuery)
                ExpectTaken(outcome);
            else
                ExpectRefused(outcome, inQuery + "9");
            ExpectTaken(Parse(kBase + "/?a=%20?" + encoded + after));
        }
        ExpectTaken(ParseTarget("/#?" + encoded));
        ExpectTaken(ParseTarget("@h" + encoded + "/"));
    }
    ExpectRefused(ParseTarget("/%09?%00"),
                  "percent-encoded control character in the path at byte 2");
    ExpectRefused(ParseTarget("?%0a%7f"),
                  "percent-encoded control character in the query at byte 5");
}

TEST(Url, IsNoTargetBehindABaseOfNoBytes)
{
    for (const char* const text : {"http://h/%00?%00", "http:///x", "mailto:a@b"}) {
        SCOPED_TRACE(text);
        Outcome outcome;
        outcome.result = outcome.url.fromEncodedUtf8String(text, &outcome.error, true, kLimit, 0);
        ExpectTaken(outcome);
    }
}

TEST(Url, NeedsNoPlaceForTheErrorText)
{
    Url url;
    EXPECT_FALSE(url.fromEncodedUtf8String("http://h:x", nullptr, true, kLimit));
    EXPECT_FALSE(url.isValid());
    EXPECT_TRUE(url.fromEncodedUtf8String("http://h:1", nullptr, true, kLimit));
    EXPECT_TRUE(url.isValid());
}

TEST(Url, CanBeParsedFromAPartOfItself)
{
    Url url;
    ASSERT_TRUE(url.fromEncodedUtf8String("http://h/?http://inner/p", nullptr, true, kLimit));
    ASSERT_TRUE(url.fromEncodedUtf8String(url.query(), nullptr, true, kLimit));
    EXPECT_EQ(url.host(), "inner");
    EXPECT_EQ(url.path(), "/p");
}

// Invariants of any text.
void ExpectSound(const std::string& text)
{
    const Outcome outcome = Parse(text, true, 64);
    ASSERT_EQ(outcome.result, outcome.url.isValid());
    if (outcome.result) {
        ASSERT_EQ(outcome.error, "");
        ASSERT_TRUE(Parse("x://h" + outcome.url.encodedPath(), true, ULONG_MAX).result ||
                    outcome.url.encodedPath().front() != '/');
        return;
    }
    ASSERT_THAT(outcome.error, MatchesRegex(".+ at byte [0-9]+"));
    const size_t place = outcome.error.rfind(' ') + 1;
    const size_t byte = std::stoul(outcome.error.substr(place));
    ASSERT_GE(byte, 1u);
    ASSERT_LE(byte, text.size() + 1);
    if (outcome.error.rfind("host in brackets that is no address", 0) == 0) {
        ASSERT_EQ(text[byte - 1], '[');
    }
}

TEST(Url, SaysWhatIsWrongWithAnyText)
{
    const std::string pieces[] = {"http", "://", ":",   "/",   "//",   "?",    "#",
                                  "@",    "[",   "]",   "::1", "h",    "80",   "65536",
                                  "%41",  "%",   "%C3", "%A4", "\xC3", "\xA4", " ",
                                  "\x01", "|",   "*",   "..",  "v1.",  "&=",   "1.2.3.4"};
    std::mt19937 random(17);
    for (int round = 0; round < 20000; ++round) {
        std::string text = random() % 4 ? "http://" : "";
        for (unsigned count = random() % 9; count > 0; --count)
            text += pieces[random() % std::size(pieces)];
        SCOPED_TRACE(text);
        ASSERT_NO_FATAL_FAILURE(ExpectSound(text));
    }
}

TEST(Url, IsSoundWhenItIsCutAfterEveryByte)
{
    const std::string whole = "https://us:er@[2001:db8::1]:8443/a%20b/\xC3\xA4|/?q=%C3%A4#f%41";
    ASSERT_TRUE(Parse(whole).result);
    for (size_t size = 0; size <= whole.size(); ++size) {
        SCOPED_TRACE(whole.substr(0, size));
        ASSERT_NO_FATAL_FAILURE(ExpectSound(whole.substr(0, size)));
    }
}

TEST(Url, MayBeReadByManyThreads)
{
    Url url;
    ASSERT_TRUE(url.fromEncodedUtf8String("http://h:80/a%20b?q", nullptr, true, kLimit));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&url] {
            EXPECT_TRUE(url.isValid());
            EXPECT_EQ(url.path(), "/a b");
            EXPECT_EQ(url.pathSegments().size(), 1u);
        });
    }
    for (auto& thread : threads)
        thread.join();
}

}  // namespace
}  // namespace qv::tests
