// Starts `sleep 600` with Subprocess from a worker thread, as the application starts its helpers,
// and waits to be killed. `launch` (the default): the worker launches it and ends at once; the
// sleeper's process id is printed on a line. `run PATH`: the worker runs it and waits for it, as
// a blocking call does; the sleeper writes its own process id to PATH.
#include <cstdio>
#include <string>
#include <thread>

#include <unistd.h>

#include "Support/Subprocess.hpp"

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "launch";
    if (mode == "run" && argc > 2) {
        nz::Subprocess::Options options;
        options.executablePath = "/bin/sh";
        options.arguments = {"-c", "echo $$ > \"$1.new\" && mv \"$1.new\" \"$1\" && exec sleep 600", "sh", argv[2]};
        options.environment = {{"PATH", "/usr/bin:/bin"}};
        std::thread([options] { nz::Subprocess::run(options); }).detach();
        for (;;) ::pause();
    }
    std::shared_ptr<nz::Subprocess> sleeper;
    std::thread([&] {
        nz::Subprocess::Options options;
        options.executablePath = "/bin/sleep";
        options.arguments = {"600"};
        sleeper = nz::Subprocess::launch(options, nullptr);
    }).join();
    std::printf("%d\n", static_cast<int>(sleeper->processIdentifier()));
    std::fflush(stdout);
    for (;;) ::pause();
}
