// How tintwell reaches its OpenImageIO library (ImageLibrary.h): loaded once, on the first file of a
// format that OpenImageIO serves (ImageFiles.cpp), from next to the installed libraries (../lib beside
// the binary), else from the build tree, or from TINTWELL_IMAGE_LIBRARY when set.
#pragma once

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tintwell::studio {

// The library file that is (or would be) loaded.
std::filesystem::path ImageLibraryPath();

// Loads the library now unless it is loaded; throws Error naming the file and the loader's reason.
void LoadImageLibrary();

// True when one of the command line's words names a file of a format that OpenImageIO serves.
bool ImageLibraryWanted(const std::vector<std::string>& args);

// For a command that will read or write such images: the library loads on a thread of its own meanwhile,
// while the module and the profiles load on the caller's. A failure is left for the first image call
// to report. Joins on destruction.
class ImageLibraryPreload {
 public:
  ImageLibraryPreload();
  ~ImageLibraryPreload();
  ImageLibraryPreload(const ImageLibraryPreload&) = delete;
  ImageLibraryPreload& operator=(const ImageLibraryPreload&) = delete;

 private:
  std::thread thread_;
};

}  // namespace tintwell::studio
