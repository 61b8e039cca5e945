#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Runtime/Embedded/EmbeddedRuntimeMaterials.hpp"
#include "Runtime/Embedded/ExpandedEmbeddedRuntime.hpp"
#include "Runtime/VirtualMachine/VirtualMachineImageService.hpp"
#include "Support/Subprocess.hpp"
#include "Support/URL.hpp"

namespace nz {

// Turns the materials directory into an expansion directory the virtual machine boots from:
// the kernel, the decompressed initial file system, the image's root file system as ext4 and a
// stamp with the image's launch settings. An expansion whose stamp names the current materials'
// identity, and whose three files exist, is reused without reading the artifacts.
//
// Keeps no state of its own; all of it lies in the expansion directory, which the store owns
// and rebuilds at will. Two requests for one expansion directory must not overlap.
class EmbeddedRuntimeStore {
public:
    static constexpr std::string_view stampFileName = "expansion-stamp.json";
    static constexpr std::string_view scratchDirectoryName = ".expansion-scratch";
    static constexpr std::string_view gunzipPath = "/usr/bin/gunzip";
    static constexpr std::string_view tarPath = "/usr/bin/tar";
    static constexpr std::uint64_t rootfsCapacityBytes = 8ull * 1024 * 1024 * 1024;

    // The file operations of the store, by path.
    struct FileManager {
        std::function<void(const std::string& path)> removeItem;  // everything below too; errors ignored
        // Creates missing parents with default permissions and the directory itself with the
        // mode (the default when none). An existing directory is kept. Throws PlatformFileError.
        std::function<void(const std::string& path, std::optional<unsigned> mode)> createDirectory;
        std::function<void(const std::string& source, const std::string& destination)> copyItem;  // throws
        std::function<bool(const std::string& path)> fileExists;
        static FileManager system();
    };

    // Starts one system tool and waits for it; the handler receives its output. Throws
    // SubprocessError when the tool cannot be started.
    using ToolLauncher =
        std::function<Subprocess::Termination(const Subprocess::Options& options, Subprocess::ChunkHandler onChunk)>;
    static ToolLauncher subprocessLauncher();

    EmbeddedRuntimeStore(URL materialsDirectory, URL expansionDirectory, FileManager fileManager,
                         std::shared_ptr<VirtualMachineImageService> imageService, ToolLauncher launchTool);
    // The platform's file operations, the file-based image store and real processes.
    static std::shared_ptr<EmbeddedRuntimeStore> system(URL materialsDirectory, URL expansionDirectory);

    const URL& materialsDirectory() const { return materialsDirectory_; }
    const URL& expansionDirectory() const { return expansionDirectory_; }

    // Reuses or rebuilds the expansion. Throws EmbeddedRuntimeError, PlatformFileError and the
    // image service's errors unchanged.
    ExpandedEmbeddedRuntime expandedRuntime();

    URL kernelURL() const;
    URL initfsURL() const;
    URL rootfsURL() const;

private:
    struct UnpackedImage {
        std::vector<std::string> entrypoint;
        std::vector<std::string> environment;
        std::optional<std::string> workingDirectory;
    };

    std::optional<ExpandedEmbeddedRuntime> reusableExpansion(const EmbeddedRuntimeMaterials& materials) const;
    ExpandedEmbeddedRuntime expand(const EmbeddedRuntimeMaterials& materials);
    void copyKernel(const EmbeddedRuntimeMaterials& materials);
    void decompressInitfs(const EmbeddedRuntimeMaterials& materials);
    UnpackedImage unpackRootfs(const EmbeddedRuntimeMaterials& materials);
    void run(std::string_view tool, std::vector<std::string> arguments, std::optional<URL> standardOutputTo);
    void writeStamp(const ExpandedEmbeddedRuntime& record) const;
    std::string path(std::string_view name) const;

    URL materialsDirectory_;
    URL expansionDirectory_;
    FileManager fileManager_;
    std::shared_ptr<VirtualMachineImageService> imageService_;
    ToolLauncher launchTool_;
};

}  // namespace nz
