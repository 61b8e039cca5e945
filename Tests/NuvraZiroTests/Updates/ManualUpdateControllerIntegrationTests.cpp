#include "Updates/ManualUpdateController.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "Ed25519TestKey.hpp"
#include "LocalHTTPSServer.hpp"
#include "SignedUpdateTestEnvelope.hpp"
#include "Support/Text.hpp"
#include "TemporaryDirectory.hpp"
#include "TestCertificateAuthority.hpp"
#include "Updates/ManualUpdateError.hpp"
#include "Updates/SignedUpdateError.hpp"
#include "Updates/URLSessionUpdateManifestFetcher.hpp"

namespace nz {
namespace {

using namespace std::chrono;

// The whole check as the application builds it: trust resource in a bundle, a real fetcher
// over HTTPS with the test CA, the system clock, and an update service serving an envelope.
class ManualUpdateControllerIntegrationTests : public ::testing::Test {
protected:
    test::TemporaryDirectory directory{"nz-update-check"};
    test::TestCertificateAuthority authority{directory.path(), {"127.0.0.1"}};
    const test::Ed25519TestKey key = test::Ed25519TestKey::generate();
    std::mutex mutex;
    std::string served;
    test::LocalHTTPSServer server{authority, [this](httplib::SSLServer& routes, std::stop_token) {
                                      routes.Get("/stable.json",
                                                 [this](const httplib::Request&, httplib::Response& response) {
                                                     std::lock_guard lock(mutex);
                                                     response.set_content(served, "application/json");
                                                 });
                                  }};

    void serve(const std::string& envelope) {
        std::lock_guard lock(mutex);
        served = envelope;
    }

    std::string signedEnvelope(std::int64_t build, system_clock::time_point publishedAt) const {
        return test::signedUpdateEnvelope(key, "release", test::validUpdateClaims(build, publishedAt).dump()).dump();
    }

    Bundle bundle() const {
        const auto resources = directory / "resources";
        std::filesystem::create_directories(resources);
        std::ofstream(resources / "UpdateTrust.json") << nlohmann::ordered_json{
            {"schemaVersion", 1},
            {"productId", "app.nuvra.ziro"},
            {"channel", "stable"},
            {"manifestURL", server.origin() + "/stable.json"},
            {"publicKeys", {{"release", base64URLEncodedUnpadded(key.publicKey())}}},
        }.dump();
        return Bundle(resources);
    }

    std::shared_ptr<ManualUpdateChecking> checker() const {
        HTTPClientOptions options;
        options.caFile = authority.caFile().string();
        return ManualUpdateController::bundled(bundle(),
                                               std::make_shared<URLSessionUpdateManifestFetcher>(HTTPClient(options)));
    }
};

TEST_F(ManualUpdateControllerIntegrationTests, NewerCurrentAndRefusedUpdates) {
    const auto check = checker();
    serve(signedEnvelope(8, system_clock::now() - hours(1)));

    const auto newer = check->checkForUpdate(7, {});
    ASSERT_TRUE(newer.has_value());
    EXPECT_EQ(newer->build, 8);
    EXPECT_EQ(newer->description(),
              "ManualUpdateDescriptor(productId: app.nuvra.ziro, channel: stable, version: 1.4.0, build: 8)");
    EXPECT_EQ(check->checkForUpdate(8, {}), std::nullopt);

    serve(signedEnvelope(9, system_clock::now() + seconds(200)));  // within the tolerance
    EXPECT_EQ(check->checkForUpdate(8, {}).value().build, 9);
    serve(signedEnvelope(9, system_clock::now() + seconds(900)));
    try {
        check->checkForUpdate(8, {});
        ADD_FAILURE();
    } catch (const SignedUpdateError& error) {
        EXPECT_EQ(error.description(), "更新の公開日時を確認できません。");
    }

    serve("");
    try {
        check->checkForUpdate(8, {});
        ADD_FAILURE();
    } catch (const ManualUpdateError& error) {
        EXPECT_EQ(error.description(), "更新サーバーの応答が不正です。");
    }
}

TEST_F(ManualUpdateControllerIntegrationTests, AMissingTrustResourceFailsTheConstruction) {
    try {
        ManualUpdateController::bundled(Bundle(directory / "no-resources"),
                                        std::make_shared<URLSessionUpdateManifestFetcher>());
        ADD_FAILURE();
    } catch (const ManualUpdateError& error) {
        EXPECT_EQ(error, ManualUpdateError::trustResourceUnavailable());
        EXPECT_EQ(error.description(), "アプリ内の更新検証設定を読み込めません。");
    }
}

}  // namespace
}  // namespace nz
