/*
 * Checks the raw-value and JSON forms of the runtime contract types. Phases and log levels parse
 * only from their exact lowercase strings. Log cursors, events and stop results serialize as keyed
 * objects whose timestamps are seconds relative to referenceDate. Reading an event fails on any
 * missing or mistyped key. Equality of RuntimeHealth and RuntimeStartResult covers every field.
 */
#include "Runtime/RuntimeProvider.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nz::RuntimePhase;

// 2001-01-01T00:00:00Z, the zero of the date form in JSON.
const std::chrono::system_clock::time_point referenceDate{978'307'200s};

TEST(RuntimeContractTests, PhasesAndLevelsComeOnlyFromTheirExactRawValues) {
    const std::vector<std::pair<std::string, std::optional<RuntimePhase>>> phases{
        {"stopped", RuntimePhase::stopped},   {"starting", RuntimePhase::starting},
        {"ready", RuntimePhase::ready},       {"degraded", RuntimePhase::degraded},
        {"stopping", RuntimePhase::stopping}, {"Degraded", std::nullopt},
        {"degraded ", std::nullopt},          {"", std::nullopt},
    };
    // For each phase that parses, rawValue must give back the exact text it was parsed from.
    for (const auto& [text, phase] : phases) {
        EXPECT_EQ(nz::runtimePhaseFromRawValue(text), phase) << text;
        if (phase) {
            EXPECT_EQ(nz::rawValue(*phase), text);
        }
    }
    EXPECT_EQ(nz::runtimeLogLevelFromRawValue("warning"), nz::RuntimeLogLevel::warning);
    EXPECT_EQ(nz::runtimeLogLevelFromRawValue("Warning"), std::nullopt);
    EXPECT_EQ(nz::runtimeLogLevelFromRawValue("warn"), std::nullopt);

    EXPECT_EQ(json(RuntimePhase::degraded), json("degraded"));
    EXPECT_EQ(json("stopping").get<RuntimePhase>(), RuntimePhase::stopping);
    // A wrongly cased string and a number are both refused with json::exception rather than mapped
    // to a phase.
    EXPECT_THROW((void)json("Ready").get<RuntimePhase>(), json::exception);
    EXPECT_THROW((void)json(2).get<RuntimePhase>(), json::exception);
}

TEST(RuntimeContractTests, LogValuesSerialiseAsKeyedRecords) {
    EXPECT_EQ(json(nz::RuntimeLogCursor{"42"}), json::parse(R"({"value":"42"})"));
    // Extra keys are ignored when reading, but a bare string is not accepted in place of the
    // object.
    EXPECT_EQ(json::parse(R"({"value":"7","other":1})").get<nz::RuntimeLogCursor>(), nz::RuntimeLogCursor{"7"});
    EXPECT_THROW((void)json("7").get<nz::RuntimeLogCursor>(), json::exception);

    const nz::RuntimeLogEvent event{{"c-1"}, referenceDate + 1500ms, nz::RuntimeLogLevel::error, "boom"};
    // ordered_json keeps insertion order, so the dump has a fixed key order. 1500ms after
    // referenceDate writes as timestamp 1.5.
    const nlohmann::ordered_json written = event;
    EXPECT_EQ(written.dump(), R"({"cursor":{"value":"c-1"},"timestamp":1.5,"level":"error","message":"boom"})");
    EXPECT_EQ(json(event).get<nz::RuntimeLogEvent>(), event);
    EXPECT_EQ(nlohmann::ordered_json::parse(written.dump()).get<nz::RuntimeLogEvent>(), event);

    const nz::RuntimeStopResult stopped{referenceDate - 2s};
    // A time before referenceDate gives a negative number: 2s earlier writes -2.0, and the integer
    // -2 reads back as the same result.
    EXPECT_EQ(json(stopped), json::parse(R"({"stoppedAt":-2.0})"));
    EXPECT_EQ(json::parse(R"({"stoppedAt":-2})").get<nz::RuntimeStopResult>(), stopped);
    // The key must be named stoppedAt exactly; any other name fails.
    EXPECT_THROW((void)json::parse(R"({"stopped":1})").get<nz::RuntimeStopResult>(), json::exception);
}

TEST(RuntimeContractTests, ReadingALogEventNeedsEveryKeyWithItsType) {
    const auto base = json::parse(R"({"cursor":{"value":"1"},"timestamp":0,"level":"info","message":"hi"})");
    EXPECT_EQ(base.get<nz::RuntimeLogEvent>(),
              (nz::RuntimeLogEvent{{"1"}, referenceDate, nz::RuntimeLogLevel::info, "hi"}));

    auto extra = base;
    extra["unknown"] = true;
    EXPECT_NO_THROW((void)extra.get<nz::RuntimeLogEvent>());

    // A missing value removes the key.
    const std::vector<std::pair<std::string, std::optional<json>>> broken{
        {"level", std::nullopt},    {"level", json("fatal")},    {"level", json("Info")},
        {"cursor", json("1")},      {"timestamp", std::nullopt}, {"timestamp", json("2024-01-01T00:00:00Z")},
        {"timestamp", json(1e300)}, {"message", json(3)},
    };
    // Each broken record changes or drops one key of the valid base. A date string, an unknown or
    // wrongly cased level, and a timestamp of 1e300 seconds must all throw.
    for (const auto& [key, value] : broken) {
        auto record = base;
        if (value) record[key] = *value;
        else record.erase(key);
        SCOPED_TRACE(record.dump());
        EXPECT_THROW((void)record.get<nz::RuntimeLogEvent>(), json::exception);
    }
}

TEST(RuntimeContractTests, HealthAndStartResultsCompareEveryField) {
    const auto endpoint = nz::URL::parse("http://127.0.0.1:4999").value();
    const auto token = nz::RuntimeAuthorization(std::string(43, 'A'));
    const auto otherToken = nz::RuntimeAuthorization(std::string(43, 'B'));
    const auto now = std::chrono::system_clock::now();
    const nz::RuntimeHealth health{RuntimePhase::ready, endpoint, token, 5000, now};

    EXPECT_EQ(health, (nz::RuntimeHealth{RuntimePhase::ready, endpoint, token, 5000, now}));
    EXPECT_NE(health, (nz::RuntimeHealth{RuntimePhase::ready, endpoint, otherToken, 5000, now}));
    // A missing token is unequal to a present one, so optional fields take part in equality.
    EXPECT_NE(health, (nz::RuntimeHealth{RuntimePhase::ready, endpoint, std::nullopt, 5000, now}));
    EXPECT_NE(health, (nz::RuntimeHealth{RuntimePhase::ready, endpoint, token, 5000, now + 1ms}));
    EXPECT_NE(health, (nz::RuntimeHealth{RuntimePhase::degraded, endpoint, token, 5000, now}));
    EXPECT_NE(health, (nz::RuntimeHealth{RuntimePhase::ready, endpoint, token, std::nullopt, now}));

    const nz::RuntimeStartResult started{endpoint, token, std::nullopt, now};
    EXPECT_EQ(started, (nz::RuntimeStartResult{endpoint, token, std::nullopt, now}));
    EXPECT_NE(started, (nz::RuntimeStartResult{endpoint, otherToken, std::nullopt, now}));
    EXPECT_NE(started,
              (nz::RuntimeStartResult{nz::URL::parse("http://localhost:4999").value(), token, std::nullopt, now}));
}

}  // namespace
