// voxfetch_dicom_reader FILE: reads one DICOM file with ITK's GDCM image IO for voxfetch,
// which starts it with a socket as descriptor 3 (dicom_channel.hpp). GDCM
// ends the process through assert() on some damaged files; here that ends this program
// alone, and voxfetch reports the file as unreadable.
#include "dicom_channel.hpp"

#include <itkGDCMImageIO.h>

#include <exception>
#include <string>
#include <vector>

namespace {

using voxfetch::dicom::Channel;
using voxfetch::dicom::Reply;

void replyFailure(Channel & channel, const std::string & text) {
  channel.write(Reply::failure);
  channel.writeText(text);
}

// The voxels of the whole image, as ITK's image file reader would have the IO read them
// (the GDCM IO cannot read a part of an image).
void sendVoxels(Channel & channel, itk::GDCMImageIO & io) {
  itk::ImageIORegion whole(io.GetNumberOfDimensions());
  for (unsigned axis = 0; axis < io.GetNumberOfDimensions(); ++axis) {
    whole.SetIndex(axis, 0);
    whole.SetSize(axis, io.GetDimensions(axis));
  }
  io.SetIORegion(whole);
  std::vector<char> voxels(io.GetImageSizeInBytes());
  io.Read(voxels.data());
  channel.write(Reply::voxels);
  channel.write(static_cast<std::uint64_t>(voxels.size()));
  channel.writeBytes(voxels.data(), voxels.size());
}

int serve(const char * fileName) {
  Channel channel(voxfetch::dicom::kChannelDescriptor);
  channel.write(voxfetch::dicom::kProtocol);
  const auto io = itk::GDCMImageIO::New();
  if (!io->CanReadFile(fileName)) {
    channel.write(Reply::notDicom);
    return 0;
  }
  try {
    io->SetFileName(fileName);
    io->ReadImageInformation();
  } catch (const itk::ExceptionObject & e) {
    replyFailure(channel, e.GetDescription());
    return 0;
  } catch (const std::exception & e) {  // GDCM's own exceptions
    replyFailure(channel, e.what());
    return 0;
  }
  channel.write(Reply::header);
  channel.writeHeader(voxfetch::dicom::headerOf(*io));

  try {
    if (channel.read<char>() != voxfetch::dicom::kSendVoxels) {
      return 0;
    }
  } catch (const Channel::Closed &) {
    return 0;  // the voxels are not needed
  }
  try {
    sendVoxels(channel, *io);
  } catch (const itk::ExceptionObject & e) {
    replyFailure(channel, e.GetDescription());
  } catch (const std::bad_alloc &) {
    replyFailure(channel, "Not enough memory to decode the DICOM file's voxels.");
  } catch (const std::exception & e) {
    replyFailure(channel, e.what());
  }
  return 0;
}

}  // namespace

int main(int argc, char * argv[]) {
  if (argc != 2) {
    return 2;
  }
  try {
    return serve(argv[1]);
  } catch (const Channel::Closed &) {
    return 3;  // voxfetch went away
  }
}
