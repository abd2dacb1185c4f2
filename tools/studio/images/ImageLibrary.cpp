// The entry of libtintwell_images.so (see ImageLibrary.h): the file code of OiioFiles.cpp, on the job
// threads of the tool that loaded it (LoadedServices.cpp).
#include "tools/studio/images/ImageLibrary.h"

#include "tools/studio/images/OiioFiles.h"

extern "C" __attribute__((visibility("default"))) const tintwell::studio::ImageLibraryProcs* TintwellImageLibrary(
    const tintwell::studio::ImageLibraryServices* services) {
  tintwell::studio::UseImageLibraryServices(services);
  return tintwell::studio::oiio::Procs();
}
