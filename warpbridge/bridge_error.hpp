// The one error type of warpbridge's work functions. The entry point reports it to the
// host as "warpbridge:<mnemonic>"; the work functions themselves never talk to the host.
#pragma once

#include <stdexcept>
#include <string>

namespace warpbridge {

class BridgeError : public std::runtime_error {
public:
  // `mnemonic` is the lowerCamelCase end of the host identifier, e.g. "registrationFailed".
  BridgeError(std::string mnemonic, const std::string & message)
    : std::runtime_error(message), mnemonic_(std::move(mnemonic)) {}
  const std::string & mnemonic() const { return mnemonic_; }

private:
  std::string mnemonic_;
};

}  // namespace warpbridge
