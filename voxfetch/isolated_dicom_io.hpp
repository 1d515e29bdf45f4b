// DICOM read through ITK's GDCM image IO in a separate program, voxfetch_dicom_reader,
// which lies beside voxfetch's module file. GDCM ends the whole process through
// assert() on some damaged files (and on some of pydicom's sample files); run in the
// host, that would end the host. Here it ends the program, and the read fails with an
// ITK exception that says the DICOM file is damaged or of a kind GDCM cannot read.
//
// The IO stands where ITK's GDCM IO stands in the format order and answers CanReadFile
// as that IO does: files that it would not hand to GDCM at all (ITK's own look at the
// first 132 bytes, done here as well, so that other formats start no program) are
// refused at once; for the others the program asks the GDCM IO. What it hands back (the
// IO's header, and its voxels as its Read delivers them) is what the GDCM IO reports in
// the host, so ITK's image file reader turns them into the same image, bit for bit.
#pragma once

#include "dicom_channel.hpp"

#include <itkImageIOBase.h>

#include <memory>
#include <string>

namespace voxfetch {

namespace detail {

// Whether ITK's GDCM IO would hand the file to GDCM to decide: at least 132 bytes, and
// "DICM" at byte 128 or at byte 0, or a first tag of group 0x0002 or 0x0008 (a DICOM
// data set without the file preamble). ITK's own look goes on to test the value
// representation of that tag; the program then does that, in the GDCM IO itself.
bool gdcmMightReadFile(const std::string & fileName);

// The program's path: beside the file (module or program) that holds this code.
std::string dicomReaderProgram();

class DicomReaderProcess;

}  // namespace detail

class IsolatedDicomImageIO : public itk::ImageIOBase {
public:
  ITK_DISALLOW_COPY_AND_MOVE(IsolatedDicomImageIO);
  using Self = IsolatedDicomImageIO;
  using Superclass = itk::ImageIOBase;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);
  itkTypeMacro(IsolatedDicomImageIO, ImageIOBase);

  // Yes when the GDCM IO reads the file, and also when GDCM stopped the program while
  // deciding (in the host it would have stopped the host): ReadImageInformation then
  // reports that.
  bool CanReadFile(const char * fileName) override;
  void ReadImageInformation() override;
  // Reads the whole image (as the GDCM IO, this IO cannot read a part of it).
  void Read(void * buffer) override;

  bool CanWriteFile(const char *) override { return false; }
  void WriteImageInformation() override;
  void Write(const void * buffer) override;

protected:
  IsolatedDicomImageIO();
  ~IsolatedDicomImageIO() override;

private:
  // Starts the program on `fileName` and takes its first reply.
  void ask(const std::string & fileName);
  [[noreturn]] void failRead(const std::string & why) const;

  std::string askedFile_;
  dicom::Reply reply_ = dicom::Reply::notDicom;
  dicom::ImageHeader header_;
  std::string failure_;
  // After a header reply: the program, waiting to be asked for the voxels.
  std::unique_ptr<detail::DicomReaderProcess> process_;
};

}  // namespace voxfetch
