// Changes of the files of certificates.

#include "CertificateWatch.h"

#include <support/TemporaryDirectory.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using qv::http::TlsOptions;
using qv::kit::CertificateWatch;

class CertificateFiles : public testing::Test
{
protected:
    CertificateFiles()
    {
        TlsOptions tls;
        tls.certificates.push_back(
            {write("chain", "1"), write("key", "1"), "", write("ocsp", "1")});
        tls.clientAuthorities = write("authorities", "1");
        mOptions = {tls};
    }

    std::string write(const std::string& name, const std::string& text) const
    {
        std::ofstream(mDirectory / name) << text;
        return mDirectory / name;
    }

    const qv::tests::TemporaryDirectory mDirectory;
    std::vector<TlsOptions> mOptions;
};

TEST_F(CertificateFiles, AreReportedOnceAfterAChange)
{
    CertificateWatch watch(mOptions);
    EXPECT_FALSE(watch.hasChanged());
    for (const char* name : {"chain", "key", "ocsp", "authorities"}) {
        SCOPED_TRACE(name);
        write(name, "longer");
        EXPECT_FALSE(watch.hasChanged());
        EXPECT_TRUE(watch.hasChanged());
        EXPECT_FALSE(watch.hasChanged());
    }
}

TEST_F(CertificateFiles, AreWaitedForWhileTheyChange)
{
    CertificateWatch watch(mOptions);
    std::string text = "1";
    for (int i = 0; i < 5; ++i) {
        text += "2";
        write("chain", text);
        EXPECT_FALSE(watch.hasChanged());
    }
    EXPECT_TRUE(watch.hasChanged());
}

TEST_F(CertificateFiles, AreReportedWhenTheyAreReplacedByRenaming)
{
    CertificateWatch watch(mOptions);
    std::filesystem::rename(write("new", "1"), mDirectory / "key");
    EXPECT_FALSE(watch.hasChanged());
    EXPECT_TRUE(watch.hasChanged());
}

// A job may write a key as its own and hand it over afterwards.
TEST_F(CertificateFiles, AreReportedWhenTheirModeChanges)
{
    CertificateWatch watch(mOptions);
    const auto key = mDirectory / "key";
    // The clock of the files moves on in steps.
    bool isReported = false;
    for (int i = 0; i < 1000 && !isReported; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::filesystem::permissions(key, std::filesystem::perms::owner_read);
        EXPECT_FALSE(watch.hasChanged());
        isReported = watch.hasChanged();
    }
    EXPECT_TRUE(isReported);
    EXPECT_FALSE(watch.hasChanged());
}

TEST(CertificateTexts, HaveNoFiles)
{
    TlsOptions tls;
    tls.certificates.push_back(
        {"-----BEGIN CERTIFICATE-----", "-----BEGIN PRIVATE KEY-----", "", ""});
    CertificateWatch watch({tls});
    EXPECT_FALSE(watch.hasChanged());
    EXPECT_FALSE(watch.hasChanged());
}

}  // namespace
