#include "Runtime/Embedded/EmbeddedRuntimeStore.hpp"

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Runtime/Embedded/EmbeddedRuntimeError.hpp"
#include "Runtime/VirtualMachine/OCIImageStore.hpp"
#include "Support/FileDescriptor.hpp"
#include "Support/PlatformFileError.hpp"
#include "Support/SecureRandom.hpp"
#include "Support/Text.hpp"

namespace nz {

namespace {

std::string lastComponent(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

EmbeddedRuntimeStore::FileManager EmbeddedRuntimeStore::FileManager::system() {
    FileManager manager;
    manager.removeItem = [](const std::string& path) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    };
    manager.createDirectory = [](const std::string& path, std::optional<unsigned> mode) {
        const std::filesystem::path directory(path);
        std::error_code error;
        if (directory.has_parent_path()) std::filesystem::create_directories(directory.parent_path(), error);
        if (error) throw PlatformFileError("create directory", directory.parent_path().string(), error.value());
        if (::mkdir(path.c_str(), mode.value_or(0777)) != 0 && errno != EEXIST) {
            throw PlatformFileError("create directory", path, errno);
        }
        if (mode && ::chmod(path.c_str(), *mode) != 0) throw PlatformFileError("set permissions of", path, errno);
    };
    manager.copyItem = [](const std::string& source, const std::string& destination) {
        std::error_code error;
        std::filesystem::copy_file(source, destination, std::filesystem::copy_options::none, error);
        if (error) throw PlatformFileError("copy", source, error.value());
    };
    manager.fileExists = [](const std::string& path) {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0;
    };
    return manager;
}

EmbeddedRuntimeStore::ToolLauncher EmbeddedRuntimeStore::subprocessLauncher() {
    return [](const Subprocess::Options& options, Subprocess::ChunkHandler onChunk) {
        return Subprocess::launch(options, std::move(onChunk))->waitUntilExit();
    };
}

EmbeddedRuntimeStore::EmbeddedRuntimeStore(URL materialsDirectory, URL expansionDirectory, FileManager fileManager,
                                           std::shared_ptr<VirtualMachineImageService> imageService,
                                           ToolLauncher launchTool)
    : materialsDirectory_(std::move(materialsDirectory)),
      expansionDirectory_(std::move(expansionDirectory)),
      fileManager_(std::move(fileManager)),
      imageService_(std::move(imageService)),
      launchTool_(std::move(launchTool)) {
    if (!imageService_ || !launchTool_) throw std::invalid_argument("EmbeddedRuntimeStore needs every collaborator");
}

std::shared_ptr<EmbeddedRuntimeStore> EmbeddedRuntimeStore::system(URL materialsDirectory, URL expansionDirectory) {
    return std::make_shared<EmbeddedRuntimeStore>(std::move(materialsDirectory), std::move(expansionDirectory),
                                                  FileManager::system(), OCIImageStore::system(),
                                                  subprocessLauncher());
}

URL EmbeddedRuntimeStore::kernelURL() const {
    return expansionDirectory_.appendingPathComponent(ExpandedEmbeddedRuntime::kernelFileName);
}
URL EmbeddedRuntimeStore::initfsURL() const {
    return expansionDirectory_.appendingPathComponent(ExpandedEmbeddedRuntime::initfsFileName);
}
URL EmbeddedRuntimeStore::rootfsURL() const {
    return expansionDirectory_.appendingPathComponent(ExpandedEmbeddedRuntime::rootfsFileName);
}

std::string EmbeddedRuntimeStore::path(std::string_view name) const {
    return expansionDirectory_.appendingPathComponent(name).path();
}

ExpandedEmbeddedRuntime EmbeddedRuntimeStore::expandedRuntime() {
    const auto materials = EmbeddedRuntimeMaterials::load(materialsDirectory_);
    if (auto reused = reusableExpansion(materials)) return std::move(*reused);
    return expand(materials);
}

std::optional<ExpandedEmbeddedRuntime> EmbeddedRuntimeStore::reusableExpansion(
    const EmbeddedRuntimeMaterials& materials) const {
    std::ifstream file(path(stampFileName), std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream contents;
    contents << file.rdbuf();
    if (file.bad()) return std::nullopt;
    auto stamp = ExpandedEmbeddedRuntime::decodeJSON(contents.str());
    if (!stamp || stamp->materialsIdentity != materials.identity()) return std::nullopt;
    for (const auto name : {ExpandedEmbeddedRuntime::rootfsFileName, ExpandedEmbeddedRuntime::initfsFileName,
                            ExpandedEmbeddedRuntime::kernelFileName}) {
        if (!fileManager_.fileExists(path(name))) return std::nullopt;
    }
    return stamp;
}

ExpandedEmbeddedRuntime EmbeddedRuntimeStore::expand(const EmbeddedRuntimeMaterials& materials) {
    materials.verifyArtifacts();
    fileManager_.removeItem(expansionDirectory_.path());
    fileManager_.createDirectory(expansionDirectory_.path(), 0700);
    copyKernel(materials);
    decompressInitfs(materials);
    auto unpacked = unpackRootfs(materials);
    ExpandedEmbeddedRuntime record{materials.identity(), materials.imageReference, std::move(unpacked.entrypoint),
                                   std::move(unpacked.environment), std::move(unpacked.workingDirectory)};
    writeStamp(record);
    return record;
}

void EmbeddedRuntimeStore::copyKernel(const EmbeddedRuntimeMaterials& materials) {
    fileManager_.copyItem(materials.directory.appendingPathComponent("kernel.bin").path(),
                          path(ExpandedEmbeddedRuntime::kernelFileName));
}

void EmbeddedRuntimeStore::decompressInitfs(const EmbeddedRuntimeMaterials& materials) {
    run(gunzipPath, {"-k", "-c", materials.directory.appendingPathComponent("initfs.ext4.gz").path()},
        initfsURL());
}

EmbeddedRuntimeStore::UnpackedImage EmbeddedRuntimeStore::unpackRootfs(const EmbeddedRuntimeMaterials& materials) {
    const std::filesystem::path scratch = path(scratchDirectoryName);
    struct ScratchRemoval {
        const FileManager& fileManager;
        std::string path;
        ~ScratchRemoval() { fileManager.removeItem(path); }
    } removal{fileManager_, scratch.string()};

    const auto layout = scratch / "layout";
    fileManager_.createDirectory(layout.string(), std::nullopt);
    run(tarPath, {"-xf", materials.directory.appendingPathComponent("image.tar").path(), "-C", layout.string()},
        std::nullopt);

    const auto store = imageService_->createImageStore(scratch / "store");
    const auto images = imageService_->loadOCILayout(store, layout);
    if (images.empty()) throw EmbeddedRuntimeError::expansionFailed("archive contains no image");
    const VirtualMachineImage* chosen = &images.front();
    for (const auto& image : images) {
        if (image.referenceName.ends_with(materials.imageReference)) {
            chosen = &image;
            break;
        }
    }
    // The guest runs the host's own architecture, so the image is taken for the host's platform.
    const auto platform = VirtualMachinePlatform::host();
    imageService_->unpackToExt4(store, *chosen, platform, rootfsURL().path(), rootfsCapacityBytes);
    const auto configuration = imageService_->imageConfiguration(store, *chosen, platform);

    UnpackedImage result;
    if (configuration.config) {
        const auto& config = *configuration.config;
        if (config.entrypoint) result.entrypoint = *config.entrypoint;
        if (config.command) result.entrypoint.insert(result.entrypoint.end(), config.command->begin(), config.command->end());
        if (config.environment) result.environment = *config.environment;
        result.workingDirectory = config.workingDirectory;
    }
    if (result.entrypoint.empty()) throw EmbeddedRuntimeError::expansionFailed("image declares no entrypoint");
    return result;
}

void EmbeddedRuntimeStore::run(std::string_view tool, std::vector<std::string> arguments,
                               std::optional<URL> standardOutputTo) {
    int outputFd = STDOUT_FILENO;
    FileDescriptor outputFile;
    std::string outputName;
    if (standardOutputTo) {
        outputName = standardOutputTo->lastPathComponent();
        outputFile = FileDescriptor(::open(standardOutputTo->path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!outputFile) throw EmbeddedRuntimeError::expansionFailed("cannot open " + outputName);
        outputFd = outputFile.get();
    }

    Subprocess::Options options;
    options.executablePath = std::string(tool);
    options.arguments = std::move(arguments);  // and no environment at all
    // The tool's output goes where the tool itself would write it: standard output to the
    // output file (or ours), standard error to ours.
    auto outputFailed = std::make_shared<std::atomic<bool>>(false);
    const auto handler = [outputFd, outputFailed](Subprocess::Stream stream, std::string_view bytes) {
        if (stream == Subprocess::Stream::standardError) {
            writeAll(STDERR_FILENO, bytes);
        } else if (!outputFailed->load() && !writeAll(outputFd, bytes)) {
            outputFailed->store(true);
        }
    };
    Subprocess::Termination termination;
    try {
        termination = launchTool_(options, handler);
    } catch (const SubprocessError&) {
        throw EmbeddedRuntimeError::expansionFailed(std::string(tool) + " could not be launched");
    }
    if (termination.status != 0) {
        throw EmbeddedRuntimeError::expansionFailed(lastComponent(tool) + " exited with " +
                                                    std::to_string(termination.status));
    }
    if (standardOutputTo && outputFailed->load()) throw EmbeddedRuntimeError::expansionFailed("cannot write " + outputName);
}

void EmbeddedRuntimeStore::writeStamp(const ExpandedEmbeddedRuntime& record) const {
    const std::string target = path(stampFileName);
    const std::string temporary = path("." + std::string(stampFileName) + "." + base64URLEncodedUnpadded(secureRandomBytes(9)));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) throw PlatformFileError("create", temporary, errno);
    const bool written = writeAll(fd, record.encodedJSON()) && ::fsync(fd) == 0;
    const int error = errno;
    if (::close(fd) != 0 || !written) {
        ::unlink(temporary.c_str());
        throw PlatformFileError("write", temporary, error);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int renameError = errno;
        ::unlink(temporary.c_str());
        throw PlatformFileError("write", target, renameError);
    }
}

}  // namespace nz
