#pragma once

// The line protocol between the host and the guest agent, spoken over the virtio-serial port
// named "agent". Shared by both sides.
//
// Every message is one JSON object on one line (JSON escapes every line feed inside strings).
// The host sends requests; the agent answers each with exactly one reply carrying the request's
// "id" (null when the request was too malformed to have one):
//
//   {"id":1,"type":"ping"}
//   {"id":2,"type":"start","container":{...AgentContainer...}}
//   {"id":3,"type":"exec","arguments":["/bin/sh","-c","id -u"],"timeoutSeconds":60}
//   {"id":4,"type":"stop"}
//
//   {"id":3,"ok":true,"exitCode":0,"output":"<base64>","outputTruncated":false}
//   {"id":null,"ok":false,"error":"request is not JSON"}
//
// "output" is the process's standard output and standard error together, base64-encoded since
// a process may write any bytes. Lines longer than the limits below are refused whole.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nz {

inline constexpr std::string_view agentPortName = "agent";
inline constexpr std::size_t agentMaximumRequestBytes = 1 << 20;
inline constexpr std::size_t agentMaximumOutputBytes = 1 << 20;
// A reply carries at most the bounded output, base64-encoded, plus a short error text.
inline constexpr std::size_t agentMaximumReplyBytes = agentMaximumOutputBytes / 3 * 4 + 64 * 1024;

// A request or reply line that breaks the protocol. The text is safe to send back.
class AgentProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct AgentMount {
    std::string type;         // "proc", "sysfs", "devtmpfs", "tmpfs" or "9p"
    std::string source;       // the 9p mount tag for "9p"
    std::string destination;  // absolute path inside the container
    std::vector<std::string> options;
    bool operator==(const AgentMount&) const = default;
};

struct AgentNetwork {
    std::string interfaceName;
    std::string address;  // dotted-decimal IPv4
    int prefixLength = 24;
    std::optional<std::string> gateway;
    std::vector<std::string> nameServers;
    bool operator==(const AgentNetwork&) const = default;
};

// How the container's processes run: the first one and every executed one.
struct AgentProcess {
    std::vector<std::string> arguments;    // the first process's command line
    std::vector<std::string> environment;  // "KEY=value"
    std::string workingDirectory;
    std::uint32_t userID = 0;
    std::uint32_t groupID = 0;
    std::uint64_t openFilesSoftLimit = 0;
    std::uint64_t openFilesHardLimit = 0;
    bool operator==(const AgentProcess&) const = default;
};

struct AgentContainer {
    std::string rootDiskSerial;  // the virtio-blk serial of the container's root file system
    bool readOnlyRoot = true;
    std::vector<AgentMount> mounts;  // mounted in order, after the root
    std::optional<AgentNetwork> network;
    AgentProcess process;
    bool operator==(const AgentContainer&) const = default;
};

struct AgentPingRequest {
    bool operator==(const AgentPingRequest&) const = default;
};
struct AgentStartRequest {
    AgentContainer container;
    bool operator==(const AgentStartRequest&) const = default;
};
struct AgentExecRequest {
    std::vector<std::string> arguments;
    double timeoutSeconds = 60;
    bool operator==(const AgentExecRequest&) const = default;
};
struct AgentStopRequest {
    bool operator==(const AgentStopRequest&) const = default;
};

struct AgentRequest {
    std::uint64_t id = 0;
    std::variant<AgentPingRequest, AgentStartRequest, AgentExecRequest, AgentStopRequest> body;
    bool operator==(const AgentRequest&) const = default;
};

struct AgentReply {
    std::optional<std::uint64_t> id;
    bool ok = true;
    std::string error;                     // when !ok
    std::optional<std::int32_t> exitCode;  // exec replies
    std::string output;                    // raw bytes (base64 on the wire)
    bool outputTruncated = false;
    bool operator==(const AgentReply&) const = default;

    static AgentReply failure(std::optional<std::uint64_t> id, std::string error);
};

// Each encoder returns one line, ending with "\n". Each decoder takes a line without its "\n"
// and throws AgentProtocolError for anything but a well-formed message within the limits.
std::string encodeAgentRequest(const AgentRequest& request);
AgentRequest decodeAgentRequest(std::string_view line);
std::string encodeAgentReply(const AgentReply& reply);
AgentReply decodeAgentReply(std::string_view line);

// The "id" of a request line that decodeAgentRequest refused, when it still has a usable one,
// so the refusal can be matched to its request.
std::optional<std::uint64_t> agentRequestIdentifier(std::string_view line);

}  // namespace nz
