// The MTFTP4 service of a simulated network controller: the service
// binding on the controller's handle and EFI_MTFTP4_PROTOCOL on each child.
// Children speak TFTP (RFC 1350, with the option extension of RFC 2347:
// "tsize" of RFC 2349 passed through, "blksize" of RFC 2348 and
// "windowsize" of RFC 7440 negotiated where offered) in UDP/IPv4 frames over
// an MNP child of the controller, with an ARP child answering for the
// station address, so they reach scripted peers on the virtual segment and
// real servers behind a Bridge alike.
//
// Supported: GetModeData, Configure (static addresses; UseDefaultSetting
// answers EFI_UNSUPPORTED: there is no default address source), GetInfo,
// ParseOptions, ReadFile (blocking; a token event is signalled at the
// end), Poll. WriteFile and ReadDirectory answer EFI_UNSUPPORTED.
//
// ReadFile calls the token's CheckPacket for every packet of the transfer
// (OACK, each new DATA block, ERROR; retransmitted duplicates are only
// acknowledged again); an error from it aborts the transfer with that
// status. Block numbers roll over from 65535 to 0, so files above 32 MiB
// arrive whole. A file larger than the token's buffer aborts the transfer
// (ERROR "disk full" to the server) with EFI_BUFFER_TOO_SMALL; BufferSize
// then holds the announced size when there was one, else a lower bound.
//
// Waiting runs the firmware's poll hooks and moves the clock (virtual or
// real time), so it must be called below TPL_CALLBACK.
#pragma once

#include <cstdint>
#include <memory>

#include "hostfw/Firmware.h"
#include "hostfw/net/Controller.h"
#include "hostfw/tftp/TftpServer.h"
#include "uefi/Mtftp4.h"

namespace hostfw::tftp {

// The options the service supports beyond "tsize" (GetModeData lists
// them; asking for another is EFI_UNSUPPORTED), as a firmware's may lack
// one.
struct Mtftp4Offers {
  bool BlockSize = true;
  bool WindowSize = true;
};

struct Mtftp4Faults {
  EFI_STATUS CreateChild = EFI_SUCCESS;  // an error here is returned by the call
  EFI_STATUS Configure = EFI_SUCCESS;
  EFI_STATUS GetInfo = EFI_SUCCESS;
  EFI_STATUS ReadFile = EFI_SUCCESS;
};

class Mtftp4Service {
 public:
  // Installs the service binding on Ctrl.Handle(). Null after a firmware
  // failure report.
  static std::unique_ptr<Mtftp4Service> Install(Firmware &Fw, net::Controller &Ctrl);
  // Uninstalls; children still alive are reported as a firmware failure.
  ~Mtftp4Service();
  Mtftp4Service(const Mtftp4Service &) = delete;
  Mtftp4Service &operator=(const Mtftp4Service &) = delete;

  EFI_HANDLE Handle() const;
  size_t ChildCount() const;
  uint64_t ChildrenCreated() const;
  uint64_t GetInfoCalls() const;
  uint64_t ReadFileCalls() const;
  // Packets handed to CheckPacket, all transfers together.
  uint64_t PacketsChecked() const;
  // Request packets sent (read requests and their retries).
  uint64_t RequestsSent() const;
  // Block size and window of the latest download as negotiated (512 and 1
  // with a server that took no option); 0 before any.
  uint64_t LastBlockSize() const;
  uint64_t LastWindowSize() const;

  Mtftp4Faults Faults;
  Mtftp4Offers Offers;

  struct Impl;

 private:
  Mtftp4Service();
  std::unique_ptr<Impl> P;
};

// Defaults when the configuration leaves tries or timeout at 0.
inline constexpr uint16_t kDefaultTryCount = 3;
inline constexpr uint16_t kDefaultTimeoutSeconds = 3;

}  // namespace hostfw::tftp
