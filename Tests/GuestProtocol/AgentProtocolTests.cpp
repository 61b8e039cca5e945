/*
 * Checks the guest agent's line protocol: requests and replies encoded to one line ending in a
 * line feed decode back to equal values, and malformed lines are refused with AgentProtocolError
 * whose text names the offending part. A refused request still yields its id when the JSON carries
 * a numeric one, and the line buffer rebuilds lines from chunks of any size while swallowing
 * oversized ones. Most request cases start from sampleContainer(), either encoded whole or parsed
 * by startMessage() and edited one field at a time.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "GuestProtocol/AgentLineBuffer.hpp"
#include "GuestProtocol/AgentProtocol.hpp"

namespace {

using nlohmann::json;

// A start payload with three mount shapes (no options, two options, a destination containing a
// space), a network, and a process whose last argument holds quotes and a line feed, so the
// encoder must escape them to keep the message on one line.
nz::AgentContainer sampleContainer() {
    nz::AgentContainer container;
    container.rootDiskSerial = "rootfs";
    container.readOnlyRoot = true;
    container.mounts = {{"proc", "proc", "/proc", {}},
                        {"tmpfs", "tmpfs", "/tmp", {"nosuid", "nodev"}},
                        {"9p", "share0", "/work space", {}}};
    container.network = nz::AgentNetwork{"eth0", "10.0.2.15", 24, "10.0.2.2", {"10.0.2.2"}};
    container.process = {
        {"/bin/sh", "-c", "echo \"a\nb\""}, {"HOME=/runtime/home", "A=b=c"}, "/work", 501, 20, 4096, 8192};
    return container;
}

// Checks the framing: the encoded message ends in exactly one line feed and has none inside. It
// returns the line without that line feed, in the form the decoders take.
std::string withoutNewline(std::string line) {
    EXPECT_EQ(line.back(), '\n');
    line.pop_back();
    EXPECT_EQ(line.find('\n'), std::string::npos) << "a message is one line";
    return line;
}

// The sample start request, with id 7, as parsed JSON; RefusesMalformedRequests edits copies of
// it.
json startMessage() {
    return json::parse(withoutNewline(nz::encodeAgentRequest({7, nz::AgentStartRequest{sampleContainer()}})));
}

// The last id is the largest 64-bit unsigned value, so an id must come back unchanged at the top
// of its range.
TEST(AgentProtocolTests, RequestsSurviveTheRoundTripOnOneLine) {
    const std::vector<nz::AgentRequest> requests{
        {1, nz::AgentPingRequest{}},
        {2, nz::AgentStartRequest{sampleContainer()}},
        {3, nz::AgentExecRequest{{"/bin/sh", "-c", "id -u; id -g"}, 60}},
        {18446744073709551615ull, nz::AgentStopRequest{}},
    };
    for (const auto& request : requests) {
        EXPECT_EQ(nz::decodeAgentRequest(withoutNewline(nz::encodeAgentRequest(request))), request);
    }
}

// Outputs of length zero to three, and one holding all 256 byte values including NUL and line
// feed, must come back unchanged; a failure reply without an id must round-trip too.
TEST(AgentProtocolTests, RepliesCarryAnyOutputBytes) {
    std::string everyByte;
    for (int value = 0; value < 256; ++value) everyByte += char(value);
    for (const std::string& output :
         {std::string(), std::string("a"), std::string("ab"), std::string("abc"), everyByte}) {
        nz::AgentReply reply;
        reply.id = 9;
        reply.exitCode = -1;
        reply.output = output;
        reply.outputTruncated = true;
        EXPECT_EQ(nz::decodeAgentReply(withoutNewline(nz::encodeAgentReply(reply))), reply);
    }
    const auto failure = nz::AgentReply::failure(std::nullopt, "request is not JSON");
    EXPECT_EQ(nz::decodeAgentReply(withoutNewline(nz::encodeAgentReply(failure))), failure);
}

TEST(AgentProtocolTests, RefusesMalformedRequests) {
    // Each edited case changes one field of an otherwise valid start message, so its refusal can
    // come only from that field.
    auto edited = [](auto edit) {
        json message = startMessage();
        edit(message);
        return message.dump();
    };
    // Each pair is a line and a fragment that the error's text must contain; the last line is one
    // byte over agentMaximumRequestBytes.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "not JSON"},
        {"{\"id\":1,", "not JSON"},
        {"[1]", "not a JSON object"},
        {"{\"type\":\"ping\"}", "\"id\" is missing"},
        {"{\"id\":-1,\"type\":\"ping\"}", "\"id\""},
        {"{\"id\":1.5,\"type\":\"ping\"}", "\"id\""},
        {"{\"id\":1,\"type\":\"reboot\"}", "unknown"},
        {"{\"id\":1,\"type\":\"exec\",\"arguments\":[],\"timeoutSeconds\":1}", "names no program"},
        {"{\"id\":1,\"type\":\"exec\",\"arguments\":[\"\"],\"timeoutSeconds\":1}", "names no program"},
        {"{\"id\":1,\"type\":\"exec\",\"arguments\":[\"a\\u0000b\"],\"timeoutSeconds\":1}", "NUL"},
        {"{\"id\":1,\"type\":\"exec\",\"arguments\":[\"id\"],\"timeoutSeconds\":0}", "timeoutSeconds"},
        {"{\"id\":1,\"type\":\"exec\",\"arguments\":[\"id\"],\"timeoutSeconds\":3601}", "timeoutSeconds"},
        {"{\"id\":1,\"type\":\"exec\",\"arguments\":[7],\"timeoutSeconds\":1}", "not a string"},
        {edited([](json& m) { m["container"]["mounts"][0]["type"] = "ext4"; }), "not supported"},
        {edited([](json& m) { m["container"]["mounts"][1]["options"][0] = "nosuid,dev"; }), "comma"},
        {edited([](json& m) { m["container"]["mounts"][1]["destination"] = "tmp"; }), "absolute"},
        {edited([](json& m) { m["container"]["mounts"][1]["destination"] = "/tmp/../etc"; }), "leaves its root"},
        {edited([](json& m) { m["container"]["process"]["workingDirectory"] = "/.."; }), "leaves its root"},
        {edited([](json& m) { m["container"]["process"]["environment"][0] = "HOME"; }), "no \"=\""},
        {edited([](json& m) { m["container"]["process"]["userID"] = 4294967295ull; }), "userID"},
        {edited([](json& m) { m["container"]["process"]["openFilesHardLimit"] = -1; }), "openFilesHardLimit"},
        {edited([](json& m) { m["container"]["rootDiskSerial"] = "../vda"; }), "rootDiskSerial"},
        {edited([](json& m) { m["container"]["network"]["interfaceName"] = "an-interface-name"; }), "interfaceName"},
        {edited([](json& m) { m["container"]["network"]["prefixLength"] = 33; }), "prefixLength"},
        {edited([](json& m) { m["container"].erase("readOnlyRoot"); }), "readOnlyRoot"},
        {std::string(nz::agentMaximumRequestBytes + 1, ' '), "too large"},
    };
    for (const auto& [line, expected] : cases) {
        try {
            nz::decodeAgentRequest(line);
            ADD_FAILURE() << "accepted: " << line.substr(0, 200);
        } catch (const nz::AgentProtocolError& error) {
            EXPECT_NE(std::string(error.what()).find(expected), std::string::npos)
                << line.substr(0, 200) << " -> " << error.what();
        }
    }
}

// An id is still recovered from a well-formed object whose type is unknown; a string id, or text
// that is not complete JSON, gives none.
TEST(AgentProtocolTests, RefusedRequestsKeepTheirIdentifierWhenTheyHaveOne) {
    EXPECT_EQ(nz::agentRequestIdentifier("{\"id\":12,\"type\":\"reboot\"}"), 12u);
    EXPECT_EQ(nz::agentRequestIdentifier("{\"id\":\"12\"}"), std::nullopt);
    EXPECT_EQ(nz::agentRequestIdentifier("{\"id\":12"), std::nullopt);
}

// Refused replies: an empty object, an id alone, a failure with nothing else, an exit code of 2^32
// (beyond 32 bits), and two output strings, "abc" and "a=bc", that the decoder does not accept as
// output.
TEST(AgentProtocolTests, RefusesMalformedReplies) {
    for (const std::string line :
         {"{}", "{\"id\":1}", "{\"id\":1,\"ok\":false}",
          "{\"id\":1,\"ok\":true,\"exitCode\":4294967296,\"output\":\"\",\"outputTruncated\":false}",
          "{\"id\":1,\"ok\":true,\"exitCode\":0,\"output\":\"abc\",\"outputTruncated\":false}",
          "{\"id\":1,\"ok\":true,\"exitCode\":0,\"output\":\"a=bc\",\"outputTruncated\":false}"}) {
        EXPECT_THROW(nz::decodeAgentReply(line), nz::AgentProtocolError) << line;
    }
}

// The limit is 8 bytes. "ab" waits for its line feed, and "12345678", exactly at the limit, is
// still returned and not marked oversized.
TEST(AgentLineBufferTests, SplitsLinesAcrossChunksAndDropsOversizedOnesWhole) {
    nz::AgentLineBuffer buffer(8);
    buffer.append("ab");
    EXPECT_EQ(buffer.next(), std::nullopt);
    buffer.append("c\n12345678\n");
    auto line = buffer.next();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, "abc");
    line = buffer.next();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, "12345678");
    EXPECT_FALSE(line->oversized);

    // Nine bytes, in pieces: dropped as they come, reported once at the line's end.
    buffer.append("12345");
    EXPECT_EQ(buffer.next(), std::nullopt);
    buffer.append("6789");
    EXPECT_EQ(buffer.next(), std::nullopt);
    // The rest of the oversized line arrives with its end. The buffer reports one oversized line
    // with empty text, then goes on with "ok", so a long line does not swallow the line after it.
    buffer.append("0000000000\nok\n");
    line = buffer.next();
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->oversized);
    EXPECT_EQ(line->text, "");
    line = buffer.next();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, "ok");
    EXPECT_EQ(buffer.next(), std::nullopt);
}

}  // namespace
