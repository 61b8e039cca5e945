/*
 * Encodes and decodes the newline-terminated JSON messages between host and agent with
 * nlohmann::json. Decoding parses with exceptions turned off, then passes each field through a
 * checker that throws AgentProtocolError naming the field at the first bad value. Requests carry
 * an id, a type and a body that depends on the type. Replies carry the id, ok, an error text on
 * failure and, when an exit code is present, the output as base64. Encoders write the same field
 * names the decoders read, so both sides must change together.
 */
#include "AgentProtocol.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace nz {

namespace {

using Json = nlohmann::json;

// The standard base64 alphabet; a character's position is its 6-bit value.
constexpr std::string_view base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every three bytes become 24 bits, read as four 6-bit indexes. For a trailing "Ma" (0x4D 0x61),
// the group 0x4D6100 gives the indexes 19, 22 and 4, then padding: "TWE=".
std::string encodeBase64(std::string_view bytes) {
    std::string text;
    // Rounds up to whole groups of four; 4 bytes reserve 8 characters.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t index = 0;
    for (; index + 3 <= bytes.size(); index += 3) {
        const auto group = (std::uint32_t(std::uint8_t(bytes[index])) << 16) |
                           (std::uint32_t(std::uint8_t(bytes[index + 1])) << 8) | std::uint8_t(bytes[index + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) text += base64Alphabet[(group >> shift) & 63];
    }
    const auto rest = bytes.size() - index;
    if (rest > 0) {
        std::uint32_t group = std::uint32_t(std::uint8_t(bytes[index])) << 16;
        if (rest == 2) group |= std::uint32_t(std::uint8_t(bytes[index + 1])) << 8;
        text += base64Alphabet[(group >> 18) & 63];
        text += base64Alphabet[(group >> 12) & 63];
        text += rest == 2 ? base64Alphabet[(group >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

// Accepts only lengths that are multiples of four, with '=' allowed only in the last group.
std::string decodeBase64(std::string_view text) {
    std::array<int, 256> values{};
    values.fill(-1);
    for (std::size_t index = 0; index < base64Alphabet.size(); ++index) {
        values[std::uint8_t(base64Alphabet[index])] = int(index);
    }
    if (text.size() % 4 != 0) throw AgentProtocolError("output is not base64");
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t index = 0; index < text.size(); index += 4) {
        const bool last = index + 4 == text.size();
        int padding = 0;
        std::uint32_t group = 0;
        for (std::size_t offset = 0; offset < 4; ++offset) {
            const char character = text[index + offset];
            int value = values[std::uint8_t(character)];
            // '=' counts as padding only in the last group, at position 3, or at position 2 when
            // position 3 is also '='. "ab=c" is rejected, because that '=' has no value.
            if (character == '=' && last && offset >= 2 && (offset == 3 || text[index + 3] == '=')) {
                ++padding;
                value = 0;
            } else if (value < 0 || padding > 0) {
                throw AgentProtocolError("output is not base64");
            }
            group = (group << 6) | std::uint32_t(value);
        }
        bytes += char((group >> 16) & 0xff);
        // The padding decides how many bytes the group yields: "TWE=" has one '=' and gives two
        // bytes, "Ma".
        if (padding < 2) bytes += char((group >> 8) & 0xff);
        if (padding < 1) bytes += char(group & 0xff);
    }
    return bytes;
}

Json parseObject(std::string_view line, std::size_t limit, const char* what) {
    // The size is checked before parsing, so an oversized line is never parsed.
    if (line.size() > limit) throw AgentProtocolError(std::string(what) + " is too large");
    // With exceptions off, invalid JSON comes back as a discarded value rather than throwing.
    Json value = Json::parse(line, nullptr, false);
    if (value.is_discarded()) throw AgentProtocolError(std::string(what) + " is not JSON");
    if (!value.is_object()) throw AgentProtocolError(std::string(what) + " is not a JSON object");
    return value;
}

const Json& member(const Json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end()) throw AgentProtocolError(std::string("\"") + name + "\" is missing");
    return *found;
}

std::string text(const Json& object, const char* name) {
    const Json& value = member(object, name);
    if (!value.is_string()) throw AgentProtocolError(std::string("\"") + name + "\" is not a string");
    auto result = value.get<std::string>();
    // Texts become C strings (paths, arguments, mount options): an embedded NUL would cut them.
    if (result.find('\0') != std::string::npos) {
        throw AgentProtocolError(std::string("\"") + name + "\" holds a NUL character");
    }
    return result;
}

// Rejects any ".." component: "/a/../b" fails while "/a/..b" passes. The empty component before
// the leading '/' is checked too, and it passes.
std::string absolutePath(const Json& object, const char* name) {
    auto path = text(object, name);
    if (path.empty() || path.front() != '/') {
        throw AgentProtocolError(std::string("\"") + name + "\" is not an absolute path");
    }
    for (std::size_t start = 0; start < path.size();) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0) {
            throw AgentProtocolError(std::string("\"") + name + "\" leaves its root");
        }
        start = end + 1;
    }
    return path;
}

std::uint64_t unsignedNumber(const Json& object, const char* name, std::uint64_t maximum) {
    const Json& value = member(object, name);
    // Negative numbers and floats such as 5.0 are not unsigned integers, so they fail as well.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > maximum) {
        throw AgentProtocolError(std::string("\"") + name + "\" is not an allowed unsigned integer");
    }
    return value.get<std::uint64_t>();
}

bool boolean(const Json& object, const char* name) {
    const Json& value = member(object, name);
    if (!value.is_boolean()) throw AgentProtocolError(std::string("\"") + name + "\" is not a Boolean");
    return value.get<bool>();
}

std::vector<std::string> texts(const Json& object, const char* name) {
    const Json& value = member(object, name);
    if (!value.is_array()) throw AgentProtocolError(std::string("\"") + name + "\" is not an array");
    std::vector<std::string> result;
    for (const Json& element : value) {
        // Each element is wrapped under the array's name, so it gets the same checks as a single
        // text and an error names the array.
        const Json wrapper{{name, element}};
        result.push_back(text(wrapper, name));
    }
    return result;
}

std::vector<std::string> commandLine(const Json& object, const char* name) {
    auto arguments = texts(object, name);
    // An empty list or an empty program name leaves nothing to execute.
    if (arguments.empty() || arguments.front().empty()) {
        throw AgentProtocolError(std::string("\"") + name + "\" names no program");
    }
    return arguments;
}

const Json& objectMember(const Json& object, const char* name) {
    const Json& value = member(object, name);
    if (!value.is_object()) throw AgentProtocolError(std::string("\"") + name + "\" is not an object");
    return value;
}

AgentMount decodeMount(const Json& object) {
    if (!object.is_object()) throw AgentProtocolError("a mount is not an object");
    AgentMount mount{text(object, "type"), text(object, "source"), absolutePath(object, "destination"),
                     texts(object, "options")};
    // Only these types pass; any other type is rejected before it reaches mount.
    static const std::array<std::string_view, 5> types{"proc", "sysfs", "devtmpfs", "tmpfs", "9p"};
    if (std::find(types.begin(), types.end(), mount.type) == types.end()) {
        throw AgentProtocolError("mount type \"" + mount.type + "\" is not supported");
    }
    for (const auto& option : mount.options) {
        // Options are joined with commas into one data string: a comma would smuggle in another.
        if (option.empty() || option.find(',') != std::string::npos) {
            throw AgentProtocolError("a mount option is empty or holds a comma");
        }
    }
    return mount;
}

AgentNetwork decodeNetwork(const Json& object) {
    AgentNetwork network;
    network.interfaceName = text(object, "interfaceName");
    network.address = text(object, "address");
    network.prefixLength = int(unsignedNumber(object, "prefixLength", 32));
    // The gateway is optional: an absent member and null both mean no default route.
    if (object.contains("gateway") && !object["gateway"].is_null()) network.gateway = text(object, "gateway");
    network.nameServers = texts(object, "nameServers");
    // 15 characters is the longest name that fits in ifr_name with its terminator.
    if (network.interfaceName.empty() || network.interfaceName.size() > 15) {
        throw AgentProtocolError("\"interfaceName\" is not an interface name");
    }
    return network;
}

AgentContainer decodeContainer(const Json& object) {
    AgentContainer container;
    container.rootDiskSerial = text(object, "rootDiskSerial");
    if (container.rootDiskSerial.empty() || container.rootDiskSerial.find('/') != std::string::npos) {
        throw AgentProtocolError("\"rootDiskSerial\" is not a disk serial");
    }
    container.readOnlyRoot = boolean(object, "readOnlyRoot");
    const Json& mounts = member(object, "mounts");
    if (!mounts.is_array()) throw AgentProtocolError("\"mounts\" is not an array");
    for (const Json& mount : mounts) container.mounts.push_back(decodeMount(mount));
    if (object.contains("network") && !object["network"].is_null()) {
        container.network = decodeNetwork(objectMember(object, "network"));
    }
    const Json& process = objectMember(object, "process");
    container.process.arguments = commandLine(process, "arguments");
    container.process.environment = texts(process, "environment");
    for (const auto& entry : container.process.environment) {
        if (entry.find('=') == std::string::npos) throw AgentProtocolError("an environment entry has no \"=\"");
    }
    container.process.workingDirectory = absolutePath(process, "workingDirectory");
    // 0xffffffff is left out because setresuid and setresgid take it as -1, "leave unchanged".
    container.process.userID = std::uint32_t(unsignedNumber(process, "userID", 0xffff'fffe));
    container.process.groupID = std::uint32_t(unsignedNumber(process, "groupID", 0xffff'fffe));
    const auto anyLimit = std::numeric_limits<std::uint64_t>::max();
    container.process.openFilesSoftLimit = unsignedNumber(process, "openFilesSoftLimit", anyLimit);
    container.process.openFilesHardLimit = unsignedNumber(process, "openFilesHardLimit", anyLimit);
    return container;
}

Json encodeContainer(const AgentContainer& container) {
    Json mounts = Json::array();
    for (const auto& mount : container.mounts) {
        mounts.push_back({{"type", mount.type},
                          {"source", mount.source},
                          {"destination", mount.destination},
                          {"options", mount.options}});
    }
    Json network = nullptr;
    if (container.network) {
        const auto& value = *container.network;
        network = {{"interfaceName", value.interfaceName},
                   {"address", value.address},
                   {"prefixLength", value.prefixLength},
                   {"gateway", value.gateway ? Json(*value.gateway) : Json(nullptr)},
                   {"nameServers", value.nameServers}};
    }
    const auto& process = container.process;
    return {{"rootDiskSerial", container.rootDiskSerial},
            {"readOnlyRoot", container.readOnlyRoot},
            {"mounts", mounts},
            {"network", network},
            {"process",
             {{"arguments", process.arguments},
              {"environment", process.environment},
              {"workingDirectory", process.workingDirectory},
              {"userID", process.userID},
              {"groupID", process.groupID},
              {"openFilesSoftLimit", process.openFilesSoftLimit},
              {"openFilesHardLimit", process.openFilesHardLimit}}}};
}

// dump(-1) writes no newlines and JSON escapes those inside texts, so each message stays on
// exactly one line for the line framing.
std::string line(const Json& message) {
    // Invalid UTF-8 in a text cannot be sent as JSON; it is replaced rather than failing the reply.
    return message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

AgentReply AgentReply::failure(std::optional<std::uint64_t> id, std::string error) {
    AgentReply reply;
    reply.id = id;
    reply.ok = false;
    reply.error = std::move(error);
    return reply;
}

std::string encodeAgentRequest(const AgentRequest& request) {
    // The id goes first, and the visitor adds the type and the fields of that request's body.
    Json message{{"id", request.id}};
    std::visit(
        [&](const auto& body) {
            using Body = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<Body, AgentPingRequest>) {
                message["type"] = "ping";
            } else if constexpr (std::is_same_v<Body, AgentStartRequest>) {
                message["type"] = "start";
                message["container"] = encodeContainer(body.container);
            } else if constexpr (std::is_same_v<Body, AgentExecRequest>) {
                message["type"] = "exec";
                message["arguments"] = body.arguments;
                message["timeoutSeconds"] = body.timeoutSeconds;
            } else {
                message["type"] = "stop";
            }
        },
        request.body);
    return line(message);
}

AgentRequest decodeAgentRequest(std::string_view line) {
    const Json message = parseObject(line, agentMaximumRequestBytes, "request");
    AgentRequest request;
    request.id = unsignedNumber(message, "id", std::numeric_limits<std::uint64_t>::max());
    const auto type = text(message, "type");
    if (type == "ping") {
        request.body = AgentPingRequest{};
    } else if (type == "start") {
        request.body = AgentStartRequest{decodeContainer(objectMember(message, "container"))};
    } else if (type == "exec") {
        AgentExecRequest exec{commandLine(message, "arguments")};
        const Json& timeout = member(message, "timeoutSeconds");
        // The timeout must be finite, above 0 and at most 3600 seconds; NaN and infinity fail the
        // isfinite check.
        if (!timeout.is_number() || !std::isfinite(timeout.get<double>()) || timeout.get<double>() <= 0 ||
            timeout.get<double>() > 3600) {
            throw AgentProtocolError("\"timeoutSeconds\" is not between 0 and 3600");
        }
        exec.timeoutSeconds = timeout.get<double>();
        request.body = std::move(exec);
    } else if (type == "stop") {
        request.body = AgentStopRequest{};
    } else {
        throw AgentProtocolError("request type \"" + type + "\" is unknown");
    }
    return request;
}

// Never throws: it returns the id only when the line is a JSON object with an unsigned id, so an
// error reply can still carry it.
std::optional<std::uint64_t> agentRequestIdentifier(std::string_view line) {
    if (line.size() > agentMaximumRequestBytes) return std::nullopt;
    const Json message = Json::parse(line, nullptr, false);
    if (!message.is_object()) return std::nullopt;
    const auto found = message.find("id");
    if (found == message.end() || !found->is_number_unsigned()) return std::nullopt;
    return found->get<std::uint64_t>();
}

std::string encodeAgentReply(const AgentReply& reply) {
    Json message{{"id", reply.id ? Json(*reply.id) : Json(nullptr)}, {"ok", reply.ok}};
    if (!reply.ok) message["error"] = reply.error;
    // The exit code's presence decides whether the output fields are written; decodeAgentReply
    // reads them under the same test.
    if (reply.exitCode) {
        message["exitCode"] = *reply.exitCode;
        message["output"] = encodeBase64(reply.output);
        message["outputTruncated"] = reply.outputTruncated;
    }
    return line(message);
}

AgentReply decodeAgentReply(std::string_view line) {
    const Json message = parseObject(line, agentMaximumReplyBytes, "reply");
    AgentReply reply;
    // The id may be null, as in a reply to a request whose id could not be read.
    const Json& id = member(message, "id");
    if (!id.is_null()) reply.id = unsignedNumber(message, "id", std::numeric_limits<std::uint64_t>::max());
    reply.ok = boolean(message, "ok");
    if (!reply.ok) reply.error = text(message, "error");
    if (message.contains("exitCode")) {
        const Json& code = message["exitCode"];
        // The exit code must be an integer that fits in 32 bits; other numbers are rejected.
        if (!code.is_number_integer() || code.get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
            code.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()) {
            throw AgentProtocolError("\"exitCode\" is not a 32-bit integer");
        }
        reply.exitCode = std::int32_t(code.get<std::int64_t>());
        reply.output = decodeBase64(text(message, "output"));
        reply.outputTruncated = boolean(message, "outputTruncated");
    }
    return reply;
}

}  // namespace nz
