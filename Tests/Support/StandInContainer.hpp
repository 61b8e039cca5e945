#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "Support/URL.hpp"
#include "TemporaryDirectory.hpp"

namespace nz::test {

// A private, scriptable stand-in for Apple's `container` tool, for integration tests.
//
// Each object owns a fresh directory D with copies of the tool, D/bin/container, and of the
// runtime beside it (give executableURL() to the code under test as the tool's location) and
// the tool's state in D/state. The stand-in finds its state from the path it was started
// through, so it needs no environment variable: the code under test may pass it only the nine
// safe variables.
//
// What the stand-in emulates (all with exit status 0 unless said otherwise; when the service is
// stopped every command but "system ..." fails with status 1):
//   system version --format json   [{"appName":"container","version":<tool>}, and while the
//                                   service runs {"appName":"container-apiserver","version":<text>}]
//                                   as an array, or as {"items": [...]} (setVersionReportShape)
//   system status --format json    0 with {"status":"running"} while running, else 1
//   system start ...               marks the service running
//   build --file F --tag T ... CTX  F and CTX must exist; adds image T with the build digest
//   image inspect T                 [{"name":T,"configuration":{"descriptor":{"digest":D}}}];
//                                   1 for an unknown image
//   image delete [--force] T        removes T; an unknown T fails unless --force
//   list [--all] --format json      [{"status":S,"configuration":{"id":NAME,"labels":{..}}}]
//   run [options] IMAGE [ARGS]      the image must exist, the name be new, the mount sources be
//                                   directories and every published 127.x port free. Starts the
//                                   runtime (fake-runtime unless setRuntimeExecutable) detached
//                                   in its own session with runtimeArguments + ARGS, and with the
//                                   --env variables only: each "--env NAME" takes its value from
//                                   the tool's own environment. In the runtime's copy PORT and
//                                   PREVIEW_GATEWAY_PORT become their published host ports (HOST
//                                   and PREVIEW_GATEWAY_HOST the published address, 0.0.0.0 becomes
//                                   127.0.0.1) and values under a mount target become host paths,
//                                   so NUVRA_ZIRO_RUNTIME_BOOTSTRAP_FILE names the host's file.
//                                   Its output goes to the container's log. Prints the name.
//   inspect NAME                    the same records as list for known names ([] for none);
//                                   status "running" only while the runtime process lives
//   logs [-n N] NAME                the last N lines of the runtime's output; 1 if unknown
//   stop [--time N] NAME            SIGTERM, up to N seconds, then SIGKILL; status "stopped"
//   delete [--force] NAME           removes the record; a running container needs --force
//                                   (which kills it); 1 if unknown
// Every invocation is recorded (arguments after the program name, the whole environment)
// before it is answered. The destructor kills every runtime still running and removes D.
class StandInContainer {
public:
    // One scripted answer. With a status, the stand-in waits delaySeconds, prints the outputs and
    // exits with that status without doing anything else. Without one, it waits delaySeconds and
    // then emulates the command as usual.
    struct Response {
        std::optional<int> status;
        std::string standardOutput;
        std::string standardError;
        double delaySeconds = 0;

        static Response failure(int status, std::string standardError = {}, std::string standardOutput = {});
        static Response success(std::string standardOutput = {});
        static Response delayed(double seconds);
    };

    struct Invocation {
        std::string command;                 // "system version", "image inspect", "run", "stop", ...
        std::vector<std::string> arguments;  // every argument after the program name
        std::map<std::string, std::string> environment;
    };

    struct PublishedPort {
        std::string hostAddress;
        int hostPort = 0;
        int containerPort = 0;
    };

    struct Container {
        std::string name;
        std::string image;
        std::map<std::string, std::string> labels;
        std::string status;                              // "running" or "stopped", as `inspect` reports it
        std::optional<int> exitCode;                     // the runtime's, once it ended on its own or was stopped
        std::optional<pid_t> processIdentifier;          // the runtime's; none for containers added by addContainer
        std::map<std::string, std::string> environment;  // as the container sees it (the --env values)
        std::map<std::string, std::string> runtimeEnvironment;  // as the runtime process got it
        std::vector<std::string> runtimeArguments;
        std::vector<PublishedPort> publishedPorts;
        std::vector<std::pair<std::string, std::string>> mounts;  // source, target
        std::vector<std::string> runArguments;                    // the options of `run` after the word "run"
    };

    enum class VersionReportShape { array, envelope };

    // Service running, tool and API server at 1.3.0, no images, no containers, no scripts.
    StandInContainer();
    ~StandInContainer();
    StandInContainer(const StandInContainer&) = delete;
    StandInContainer& operator=(const StandInContainer&) = delete;

    std::filesystem::path directory() const { return directory_.path(); }
    std::filesystem::path executablePath() const;
    URL executableURL() const;
    // The nine variables a provider passes (HOME and the temporary directories inside D, PATH,
    // LANG=C.UTF-8, TZ=UTC); use it as the command base environment.
    std::map<std::string, std::string> commandEnvironment() const;

    // Service and versions.
    void setServiceRunning(bool running);
    bool serviceRunning() const;
    void setToolVersion(const std::string& version);
    // The API server entry's version text; nothing leaves the entry out of the report.
    void setAPIServerVersion(const std::optional<std::string>& versionText);
    void setVersionReportShape(VersionReportShape shape);

    // Images by tag, with their "sha256:..." digests.
    void addImage(const std::string& tag, const std::string& digest);
    void removeImage(const std::string& tag);
    std::map<std::string, std::string> images() const;
    // The digest `build` records; nothing: a digest derived from the Containerfile and the tag.
    void setBuildDigest(const std::optional<std::string>& digest);

    // A container left over without a runtime process (an earlier run's, another app's).
    void addContainer(const std::string& name, const std::map<std::string, std::string>& labels = {},
                      const std::string& status = "running", const std::string& image = "leftover:latest");
    std::vector<Container> containers() const;
    std::optional<Container> container(const std::string& name) const;
    // What the container's runtime printed (standard output and standard error together).
    std::string containerLog(const std::string& name) const;

    // Arguments every `run` gives the runtime (see FakeRuntime.hpp), and another runtime program.
    void setRuntimeArguments(const std::vector<std::string>& arguments);
    void setRuntimeExecutable(const std::filesystem::path& executable);

    // Scripts, by command ("system version", "system status", "system start", "build",
    // "image inspect", "image delete", "list", "run", "inspect", "logs", "stop", "delete").
    // scriptNext queues answers taken one per invocation, in order; once a command's queue is
    // empty its scriptAlways answer applies, else the emulation.
    void scriptNext(const std::string& command, const Response& response);
    void scriptAlways(const std::string& command, const Response& response);
    void clearScripts();

    std::vector<Invocation> invocations() const;
    std::vector<Invocation> invocations(std::string_view command) const;
    void clearInvocations();

    // Runtime processes of recorded containers that are still alive.
    std::vector<pid_t> runningRuntimeProcesses() const;
    // SIGKILLs them and waits until they are gone.
    void killRuntimes();

private:
    template <typename Change>
    void update(Change change);
    template <typename Read>
    auto read(Read reader) const;

    TemporaryDirectory directory_;
};

}  // namespace nz::test
