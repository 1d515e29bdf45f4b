// Host-side helpers shared by the four entry points: the body of every mexFunction,
// argument checks and readers, the output-slot table, the file-name buffer and the
// translation of C++ exceptions into host errors.
//
// Only entry points include this header; work functions never talk to the host.
//
// How errors reach the host. The host reports an error by unwinding out of
// mexErrMsgIdAndTxt (Octave throws its own exception, which derives from
// std::runtime_error; MATLAB may long-jump). So:
//   - the whole call runs inside runMexCall(), which catches only the exception types
//     that our code and ITK raise, never std::exception or (...), so that the host's own
//     unwinding out of an mx* function passes through untouched;
//   - the caught error is copied into a fixed buffer, every C++ object of the call is
//     destroyed when the call's scope ends, and only then is mexErrMsgIdAndTxt called.
#pragma once

#include "mex.h"
#include "volume_extents.hpp"

#include <itkMacro.h>
#include <itkMatrix.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

namespace mexcall {

// An error the call reports to the host under an identifier such as "voxfetch:noFile".
class CallError : public std::runtime_error {
public:
  CallError(std::string identifier, const std::string & message)
    : std::runtime_error(message), identifier_(std::move(identifier)) {}
  const std::string & identifier() const { return identifier_; }

private:
  std::string identifier_;
};

// ITK's description of an exception, without the blank that ITK puts in front.
inline std::string itkDescription(const itk::ExceptionObject & e) {
  std::string text = e.GetDescription();
  const auto start = text.find_first_not_of(" \n");
  return start == std::string::npos ? std::string() : text.substr(start);
}

// What a failed call hands to the host once all its C++ objects are gone.
struct HostError {
  bool raised = false;
  char identifier[128] = {};
  char message[8192] = {};
};

inline void recordError(HostError & error, const std::string & identifier, const std::string & message) {
  error.raised = true;
  std::snprintf(error.identifier, sizeof error.identifier, "%s", identifier.c_str());
  std::snprintf(error.message, sizeof error.message, "%s", message.c_str());
}

// Runs `call` and turns what it throws into a HostError. `module` prefixes the
// identifiers of ITK's and the runtime's errors ("voxfetch:itkError", ...).
template <typename Call>
void runMexCall(const char * module, HostError & error, Call && call) {
  const std::string prefix = std::string(module) + ":";
  try {
    call();
  } catch (const CallError & e) {
    recordError(error, e.identifier(), e.what());
  } catch (const itk::ExceptionObject & e) {
    recordError(error, prefix + "itkError", std::string("ITK: ") + itkDescription(e));
  } catch (const std::bad_alloc &) {
    recordError(error, prefix + "outOfMemory", "Not enough memory for this call; try a smaller volume.");
  } catch (const std::system_error & e) {  // includes std::filesystem::filesystem_error
    recordError(error, prefix + "systemError", e.what());
  } catch (const std::logic_error & e) {
    recordError(error, prefix + "internalError", e.what());
  }
}

// Raises the recorded error in the host, if any. (The host puts the module's name in
// front of the message, so messages do not repeat it.) Call it as the last statement of
// mexFunction, outside every scope that owns C++ objects.
inline void raiseRecordedError(const HostError & error) {
  if (error.raised) {
    mexErrMsgIdAndTxt(error.identifier, "%s", error.message);
  }
}

// The work of an entry point: mexFunction's arguments, host errors thrown as CallError.
using EntryWork = void (*)(int nlhs, mxArray * plhs[], int nrhs, const mxArray * prhs[]);

// The whole body of every module's mexFunction: runs `work` inside runMexCall and raises
// what it recorded once every C++ object of the call is gone.
inline void runMexFunction(const char * module, EntryWork work, int nlhs, mxArray * plhs[], int nrhs,
                           const mxArray * prhs[]) {
  HostError error;
  runMexCall(module, error, [&] { work(nlhs, plhs, nrhs, prhs); });
  raiseRecordedError(error);
}

// ---------------------------------------------------------------------------------------
// Argument checks. Each throws a CallError whose message names the argument.

inline void requireInputCount(const char * module, int nrhs, int needed, const char * usage) {
  if (nrhs < needed) {
    throw CallError(std::string(module) + ":notEnoughInputs",
                    "Needs " + std::to_string(needed) + " input" +
                      (needed == 1 ? "" : "s") + " (got " + std::to_string(nrhs) + "). Usage: " + usage);
  }
}

inline void requireOutputCount(const char * module, int nlhs, int most) {
  if (nlhs > most) {
    throw CallError(std::string(module) + ":tooManyOutputs",
                    "Returns at most " + std::to_string(most) + " output" +
                      (most == 1 ? "" : "s") + " (" + std::to_string(nlhs) + " requested).");
  }
}

inline const char * className(mxClassID classId) {
  switch (classId) {
    case mxDOUBLE_CLASS: return "double";
    case mxSINGLE_CLASS: return "single";
    case mxINT8_CLASS: return "int8";
    case mxUINT8_CLASS: return "uint8";
    case mxINT16_CLASS: return "int16";
    case mxUINT16_CLASS: return "uint16";
    case mxINT32_CLASS: return "int32";
    case mxUINT32_CLASS: return "uint32";
    case mxINT64_CLASS: return "int64";
    case mxUINT64_CLASS: return "uint64";
    case mxCHAR_CLASS: return "char";
    case mxLOGICAL_CLASS: return "logical";
    case mxCELL_CLASS: return "cell";
    case mxSTRUCT_CLASS: return "struct";
    case mxFUNCTION_CLASS: return "function handle";
    default: return "unknown";
  }
}

// A real numeric array of the given class (complex data is refused).
inline void requireRealArray(const char * module, const mxArray * array, mxClassID classId, const char * what) {
  if (mxGetClassID(array) != classId || mxIsSparse(array)) {
    throw CallError(std::string(module) + ":wrongClass",
                    std::string(what) + " must be a full real " + className(classId) + " array (got " +
                      (mxIsSparse(array) ? "sparse " : "") + className(mxGetClassID(array)) + ").");
  }
  if (mxIsComplex(array)) {
    throw CallError(std::string(module) + ":complexData",
                    std::string(what) + " must be real; pass real(x) if the imaginary part is not needed.");
  }
}

inline void requireElementCount(const char * module, const mxArray * array, std::size_t least, const char * what) {
  if (mxGetNumberOfElements(array) < least) {
    throw CallError(std::string(module) + ":tooFewElements",
                    std::string(what) + " needs at least " + std::to_string(least) + " elements (got " +
                      std::to_string(mxGetNumberOfElements(array)) + ").");
  }
}

// The first three extents of a volume: a 2-D array is one slice, further dimensions
// beyond the third are not part of the volume.
inline volumes::VolumeExtents volumeExtents(const mxArray * array) {
  const mwSize dimensionCount = mxGetNumberOfDimensions(array);
  const mwSize * dimensions = mxGetDimensions(array);
  std::size_t extents[3] = {1, 1, 1};
  for (mwSize k = 0; k < 3 && k < dimensionCount; ++k) {
    extents[k] = static_cast<std::size_t>(dimensions[k]);
  }
  return {extents[0], extents[1], extents[2]};
}

// The host class of an element type, for the argument readers below.
template <typename T>
constexpr mxClassID hostClassOf();
template <>
constexpr mxClassID hostClassOf<float>() { return mxSINGLE_CLASS; }
template <>
constexpr mxClassID hostClassOf<double>() { return mxDOUBLE_CLASS; }

// A full real array of T's class with at least `least` elements (spacing, origin: three):
// its elements.
template <typename T>
const T * realElements(const char * module, const mxArray * array, std::size_t least, const char * what) {
  requireRealArray(module, array, hostClassOf<T>(), what);
  requireElementCount(module, array, least, what);
  return static_cast<const T *>(mxGetData(array));
}

// A volume argument, a full real array of T's class: its extents (volumeExtents).
template <typename T>
volumes::VolumeExtents volumeArgument(const char * module, const mxArray * array, const char * what) {
  requireRealArray(module, array, hostClassOf<T>(), what);
  return volumeExtents(array);
}

// A direction as voxfetch returns it: nine doubles holding element [i][j] at position
// 3i + j. A 3×3 host matrix, stored column by column, therefore gives ITK its transpose:
// row k of the host matrix is the direction of the k-th image axis.
inline itk::Matrix<double, 3, 3> directionMatrix(const char * module, const mxArray * array, const char * what) {
  const double * d = realElements<double>(module, array, 9, what);
  itk::Matrix<double, 3, 3> direction;
  for (unsigned i = 0; i < 3; ++i) {
    for (unsigned j = 0; j < 3; ++j) {
      direction[i][j] = d[3 * i + j];
    }
  }
  return direction;
}

// ---------------------------------------------------------------------------------------
// The output-slot table. The host gives room for max(nlhs, 1) arrays: arrays for slots
// beyond that are still created (the work writes into them) but destroyed at the end of
// the call instead of being stored.
class OutputSlots {
public:
  OutputSlots(int nlhs, mxArray ** plhs) : room_(nlhs > 1 ? nlhs : 1), plhs_(plhs) {}
  OutputSlots(const OutputSlots &) = delete;
  OutputSlots & operator=(const OutputSlots &) = delete;
  ~OutputSlots() {
    for (int k = 0; k < spareCount_; ++k) {
      mxDestroyArray(spare_[k]);
    }
  }

  // Stores `array` in slot `slot` if the caller has room for it; returns `array`.
  mxArray * store(int slot, mxArray * array) {
    if (slot < room_) {
      plhs_[slot] = array;
    } else if (spareCount_ < kMaxSpare) {
      spare_[spareCount_++] = array;
    }
    return array;
  }

private:
  static constexpr int kMaxSpare = 8;
  int room_;
  mxArray ** plhs_;
  mxArray * spare_[kMaxSpare] = {};
  int spareCount_ = 0;
};

// A new real double array of the given extents whose elements are left uninitialised,
// for outputs that the work writes in full (after a failure the host discards them).
inline double * createUninitDoubleVolume(OutputSlots & outputs, int slot, const volumes::VolumeExtents & extents) {
  const mwSize dimensions[3] = {static_cast<mwSize>(extents.rows), static_cast<mwSize>(extents.columns),
                                static_cast<mwSize>(extents.slices)};
  return mxGetPr(outputs.store(slot, mxCreateUninitNumericArray(3, dimensions, mxDOUBLE_CLASS, mxREAL)));
}

// ---------------------------------------------------------------------------------------
// A file name copied out of a char array, whole: a name that does not fit the buffer is
// an error, never a silently shortened path.
class FileNameBuffer {
public:
  FileNameBuffer(const char * module, const mxArray * array, const char * what) {
    if (!mxIsChar(array) || mxGetNumberOfDimensions(array) > 2 || mxGetM(array) > 1) {
      throw CallError(std::string(module) + ":wrongClass",
                      std::string(what) + " must be a row of text (a char row vector), e.g. 'scan.nii'.");
    }
    // Each host character can take more than one byte in the byte string the host
    // produces, hence twice the character count, plus the terminating zero.
    const std::size_t length = 2 * static_cast<std::size_t>(mxGetN(array)) + 1;
    buffer_ = static_cast<char *>(mxMalloc(length));
    if (buffer_ == nullptr) {
      throw std::bad_alloc();
    }
    if (mxGetString(array, buffer_, length) != 0) {
      throw CallError(std::string(module) + ":badFileName",
                      std::string(what) + " could not be converted to a byte string whole.");
    }
  }
  FileNameBuffer(const FileNameBuffer &) = delete;
  FileNameBuffer & operator=(const FileNameBuffer &) = delete;
  ~FileNameBuffer() { mxFree(buffer_); }

  const char * c_str() const { return buffer_; }

private:
  char * buffer_ = nullptr;
};

}  // namespace mexcall
