/*
 * Tests that the manual update controller fetches the manifest through an injected fetcher,
 * verifies it with a SignedUpdateVerifier that trusts one key, and offers a descriptor only when
 * the signed build is above the caller's current build. The scripted fetcher returns or throws
 * whatever its answer function produces. It also records each requested URL and byte limit under a
 * mutex, so tests can count and inspect fetches afterwards. The fixture builds a fresh controller
 * and fetcher pair for each scenario, so requests never mix between cases. Fetch and verification
 * failures are expected to reach the caller with their original exception type and case.
 */
#include "Updates/ManualUpdateController.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "Ed25519TestKey.hpp"
#include "FixedUpdateClock.hpp"
#include "SignedUpdateTestEnvelope.hpp"
#include "Updates/ManualUpdateError.hpp"
#include "Updates/SignedUpdateError.hpp"

namespace nz {
namespace {

using namespace std::chrono;
using Bytes = std::vector<std::uint8_t>;

// Hands out a prepared answer and records what it was asked for.
class ScriptedManifestFetcher final : public UpdateManifestFetching {
public:
    // The answer may throw instead of returning bytes, which is how a failed fetch is simulated.
    explicit ScriptedManifestFetcher(std::function<Bytes()> answer) : answer_(std::move(answer)) {}

    // The request is recorded before the answer runs, so a throwing answer is still counted. The
    // stop token is ignored.
    Bytes fetchManifest(const URL& url, std::int64_t maximumByteCount, std::stop_token) override {
        {
            // The lock is scoped to the recording step, so answer_ runs without holding the mutex.
            std::lock_guard lock(mutex_);
            requests_.emplace_back(url.absoluteString(), maximumByteCount);
        }
        return answer_();
    }

    // Returns a copy taken under the lock, so callers never see the vector while a fetch appends
    // to it.
    std::vector<std::pair<std::string, std::int64_t>> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    std::function<Bytes()> answer_;
    // This is mutable so that the const requests() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::int64_t>> requests_;
};

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

class ManualUpdateControllerTests : public ::testing::Test {
protected:
    // A fresh key pair is generated for each test, so no signature can carry over between tests.
    const test::Ed25519TestKey key = test::Ed25519TestKey::generate();
    // This fixed instant feeds the verifier's clock and is also the reference for each test's
    // publishedAt.
    const system_clock::time_point now = sys_days(year(2026) / 6 / 1);
    const URL manifestURL = *URL::parse("https://updates.example.com/stable.json");

    // Signs under key identifier "release", which is the only identifier the fixture's verifier
    // trusts.
    Bytes envelope(std::int64_t build, system_clock::time_point publishedAt) const {
        return bytesOf(
            test::signedUpdateEnvelope(key, "release", test::validUpdateClaims(build, publishedAt).dump()).dump());
    }

    std::pair<std::shared_ptr<ManualUpdateController>, std::shared_ptr<ScriptedManifestFetcher>> controller(
        std::function<Bytes()> answer) const {
        auto fetcher = std::make_shared<ScriptedManifestFetcher>(std::move(answer));
        // The 300-second tolerance lets publishedAt lie up to 300 s after the fixed clock. The
        // case at 301 s below is refused.
        SignedUpdateVerifier verifier({{"release", key.publicKey()}}, std::make_shared<test::FixedUpdateClock>(now),
                                      300);
        return {std::make_shared<ManualUpdateController>(manifestURL, verifier, fetcher), fetcher};
    }
};

TEST_F(ManualUpdateControllerTests, OffersOnlyASignedBuildNewerThanTheCurrentOne) {
    // The answer re-signs a fresh envelope on every fetch: build 42, published two hours before
    // the fixed clock.
    const auto [checker, fetcher] = controller([&] { return envelope(42, now - hours(2)); });

    // Current build 41 is below the signed 42, so the descriptor is offered.
    const auto newer = checker->checkForUpdate(41, {});
    ASSERT_TRUE(newer.has_value());
    EXPECT_EQ(newer->build, 42);
    EXPECT_EQ(newer->version, "1.4.0");
    EXPECT_EQ(newer->artifactURL.absoluteString(), "https://downloads.example.com/NuvraZiro-1.4.0.dmg");

    // An equal or higher current build yields no offer rather than an error, even though the
    // envelope verifies.
    EXPECT_EQ(checker->checkForUpdate(42, {}), std::nullopt);  // current
    EXPECT_EQ(checker->checkForUpdate(43, {}), std::nullopt);  // older signed build

    const auto requests = fetcher->requests();
    // Each of the three checks fetched once, so nothing is cached between calls.
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& [url, limit] : requests) {
        EXPECT_EQ(url, "https://updates.example.com/stable.json");
        // Every fetch asks for at most 65,536 bytes. That matches the envelope bound the verifier
        // enforces in its own tests.
        EXPECT_EQ(limit, 65'536);
    }
}

TEST_F(ManualUpdateControllerTests, RefusesACurrentBuildBelowOneWithoutFetching) {
    const auto [checker, fetcher] = controller([&] { return envelope(42, now); });
    // Both zero and a negative build fall below one and must be rejected.
    for (const std::int64_t build : {0, -1}) {
        try {
            checker->checkForUpdate(build, {});
            ADD_FAILURE() << build;
        } catch (const ManualUpdateError& error) {
            EXPECT_EQ(error, ManualUpdateError::invalidCurrentBuild());
            EXPECT_EQ(error.description(), "現在のアプリbuild番号を確認できません。");
        }
    }
    // The build check runs before any fetch, so a bad build never reaches the network.
    EXPECT_TRUE(fetcher->requests().empty());
}

TEST_F(ManualUpdateControllerTests, PassesFetchAndVerificationErrorsUnchanged) {
    // The fetcher throws networkFailure itself. The controller must rethrow it unchanged rather
    // than wrap it.
    const auto [offline, offlineFetcher] = controller([]() -> Bytes { throw ManualUpdateError::networkFailure(); });
    try {
        offline->checkForUpdate(1, {});
        ADD_FAILURE();
    } catch (const ManualUpdateError& error) {
        EXPECT_EQ(error, ManualUpdateError::networkFailure());
        EXPECT_EQ(error.description(), "更新情報を取得できませんでした。");
    }

    // Well-formed but signed by a key the controller does not trust under that name.
    const auto stranger = test::Ed25519TestKey::generate();
    // The envelope is well formed and carries the trusted identifier, so only the signature check
    // can refuse it.
    const auto [forged, forgedFetcher] = controller([&] {
        return bytesOf(test::signedUpdateEnvelope(stranger, "release", test::validUpdateClaims(99, now).dump()).dump());
    });
    try {
        forged->checkForUpdate(1, {});
        ADD_FAILURE();
    } catch (const SignedUpdateError& error) {
        EXPECT_EQ(error, SignedUpdateError(SignedUpdateError::Case::invalidSignature));
        EXPECT_EQ(error.description(), "更新情報の署名を確認できません。");
    }

    // Publishing 301 s after the fixed clock exceeds the 300-second tolerance by one second.
    const auto [future, futureFetcher] = controller([&] { return envelope(99, now + seconds(301)); });
    try {
        future->checkForUpdate(1, {});
        ADD_FAILURE();
    } catch (const SignedUpdateError& error) {
        EXPECT_EQ(error, SignedUpdateError(SignedUpdateError::Case::publishedInFuture));
    }
}

}  // namespace
}  // namespace nz
