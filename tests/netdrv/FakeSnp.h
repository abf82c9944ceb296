// A simple network protocol for the link-service tests, with the traits of
// real firmware switchable: the state it starts in, no receive filters (the
// mask U-Boot reports is 0), no media detection, a MaxPacketSize that
// counts more than the payload, and a GetStatus that remembers only the
// buffer sent last (as U-Boot's does). Frames to receive are queued by the
// test; frames sent are recorded.
#pragma once

#include <cstring>
#include <deque>
#include <vector>

#include "runtime/ByteOrder.h"
#include "uefi/SimpleNetwork.h"

namespace netdrvtest {

using Bytes = std::vector<uint8_t>;

// The constructor copies the traits, so they must be set before the FakeSnp is built. After that
// only LastBufferOnly is still read from here; the others live on in Mode, where the calls change
// them.
struct FakeSnpTraits {
  UINT32 State = EfiSimpleNetworkStopped;
  UINT32 FilterMask = 0;  // 0: ReceiveFilters answers EFI_UNSUPPORTED
  UINT32 MaxMulticast = 0;
  BOOLEAN MediaPresentSupported = FALSE;
  UINT32 MaxPacketSize = 1500;
  BOOLEAN LastBufferOnly = TRUE;  // GetStatus knows the buffer sent last only
  UINT32 FilterSetting = 0;  // the receive filters set when the test starts
  BOOLEAN BroadcastUnset = FALSE;  // the mode's broadcast address left zero, as U-Boot leaves it
  // Each entry is a 6-byte address, copied into the mode's fixed array without a check of size or
  // number.
  std::vector<Bytes> Groups;  // and the multicast list
};

// An object must stay where it was built: Protocol.Mode points at its own Mode, and a copy would
// still point at the first one's.
struct FakeSnp {
  EFI_SIMPLE_NETWORK_PROTOCOL Protocol{};  // first: the interface leads back here
  EFI_SIMPLE_NETWORK_MODE Mode{};
  FakeSnpTraits Traits;
  std::deque<Bytes> Inbox;
  // Whole frames, header included, copied when they are sent, so later changes to the sender's
  // buffer do not show.
  std::vector<Bytes> Sent;
  // The sender's own pointers, waiting to be handed back by GetStatus; they are not owned and not
  // read through.
  std::deque<VOID *> SentBuffers;
  // Starts, Stops, Initializes and Shutdowns count only calls that succeeded, so a refused call
  // leaves no trace in them. FilterCalls also counts refused ones.
  unsigned Starts = 0, Stops = 0, Initializes = 0, Shutdowns = 0, Resets = 0, FilterCalls = 0;
  // These and LastList describe the last filter call that was accepted.
  UINT32 LastEnable = 0, LastDisable = 0;
  std::vector<Bytes> LastList;

  static constexpr UINT8 kMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

  explicit FakeSnp(const FakeSnpTraits &T = {}) : Traits(T) {
    Mode.State = T.State;
    Mode.HwAddressSize = 6;
    Mode.MediaHeaderSize = 14;
    Mode.MaxPacketSize = T.MaxPacketSize;
    Mode.ReceiveFilterMask = T.FilterMask;
    Mode.ReceiveFilterSetting = T.FilterSetting;
    Mode.MCastFilterCount = static_cast<UINT32>(T.Groups.size());
    for (size_t N = 0; N < T.Groups.size(); N++) std::memcpy(Mode.MCastFilter[N].Addr, T.Groups[N].data(), 6);
    Mode.MaxMCastFilterCount = T.MaxMulticast;
    std::memcpy(Mode.CurrentAddress.Addr, kMac, 6);
    std::memset(Mode.BroadcastAddress.Addr, T.BroadcastUnset ? 0 : 0xFF, 6);
    Mode.IfType = NET_IFTYPE_ETHERNET;
    Mode.MediaPresentSupported = T.MediaPresentSupported;
    // Without media detection this is FALSE although frames pass, so a reader has to look at
    // MediaPresentSupported first.
    Mode.MediaPresent = T.MediaPresentSupported;
    // Members of the protocol not set from here on stay zero from its initializer, so code under
    // test can call only the functions listed.
    Protocol.Revision = EFI_SIMPLE_NETWORK_PROTOCOL_REVISION;
    Protocol.Start = Start;
    Protocol.Stop = Stop;
    Protocol.Initialize = Initialize;
    Protocol.Reset = Reset;
    Protocol.Shutdown = Shutdown;
    Protocol.ReceiveFilters = ReceiveFilters;
    Protocol.GetStatus = GetStatus;
    Protocol.Transmit = Transmit;
    Protocol.Receive = Receive;
    Protocol.Mode = &Mode;
  }

  // The cast holds only while Protocol is the first member, at the address of the object itself.
  static FakeSnp *Of(EFI_SIMPLE_NETWORK_PROTOCOL *This) { return reinterpret_cast<FakeSnp *>(This); }

  static EFI_STATUS EFIAPI Start(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
    FakeSnp *S = Of(This);
    if (S->Mode.State != EfiSimpleNetworkStopped) return EFI_ALREADY_STARTED;
    S->Starts++;
    S->Mode.State = EfiSimpleNetworkStarted;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Stop(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
    FakeSnp *S = Of(This);
    // An initialized SNP is refused as well: it has to go through Shutdown first, which takes it
    // back to Started.
    if (S->Mode.State != EfiSimpleNetworkStarted) return EFI_NOT_STARTED;
    S->Stops++;
    S->Mode.State = EfiSimpleNetworkStopped;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Initialize(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN, UINTN) {
    FakeSnp *S = Of(This);
    if (S->Mode.State != EfiSimpleNetworkStarted) return EFI_NOT_STARTED;
    S->Initializes++;
    S->Mode.State = EfiSimpleNetworkInitialized;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Reset(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN) {
    FakeSnp *S = Of(This);
    S->Resets++;
    // Buffers not yet reported are forgotten, so their sender will not get them from GetStatus.
    // The state, the filters and the frames in Inbox stay.
    S->SentBuffers.clear();
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Shutdown(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
    FakeSnp *S = Of(This);
    if (S->Mode.State != EfiSimpleNetworkInitialized) return EFI_NOT_STARTED;
    S->Shutdowns++;
    S->Mode.State = EfiSimpleNetworkStarted;
    S->SentBuffers.clear();
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI ReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 Enable, UINT32 Disable,
                                          BOOLEAN Reset, UINTN Count, const EFI_MAC_ADDRESS *List) {
    FakeSnp *S = Of(This);
    // Counted before any check, so a test can tell an SNP that was not asked from one that
    // refused.
    S->FilterCalls++;
    if (S->Mode.ReceiveFilterMask == 0) return EFI_UNSUPPORTED;
    // Refused are bits outside the mask, more addresses than the mode allows, and a list without
    // the multicast bit in Enable. Nothing but the call count has changed by then.
    if (((Enable | Disable) & ~S->Mode.ReceiveFilterMask) != 0 || Count > S->Mode.MaxMCastFilterCount ||
        (Count != 0 && (Enable & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) == 0)) {
      return EFI_INVALID_PARAMETER;
    }
    S->LastEnable = Enable;
    S->LastDisable = Disable;
    // A bit in both masks ends up off, since Disable is applied last. With a setting of 5, Enable
    // 2 and Disable 4 the result is 3.
    S->Mode.ReceiveFilterSetting = (S->Mode.ReceiveFilterSetting | Enable) & ~Disable;
    S->LastList.clear();
    for (UINTN N = 0; !Reset && N < Count; N++) S->LastList.emplace_back(List[N].Addr, List[N].Addr + 6);
    // Without Reset, a Count of 0 keeps the mode's earlier multicast list, although LastList is
    // now empty. With Reset the list is emptied, whatever Count says.
    if (Reset || Count != 0) {
      S->Mode.MCastFilterCount = static_cast<UINT32>(S->LastList.size());
      for (size_t N = 0; N < S->LastList.size(); N++) {
        std::memcpy(S->Mode.MCastFilter[N].Addr, S->LastList[N].data(), 6);
      }
    }
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetStatus(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 *Interrupts, VOID **TxBuf) {
    FakeSnp *S = Of(This);
    if (Interrupts != nullptr) *Interrupts = 0;
    if (TxBuf != nullptr) {
      *TxBuf = nullptr;
      // Each call hands back one buffer, the oldest, and removes it; null means that none is
      // waiting. A caller that passes no TxBuf takes nothing from the queue.
      if (!S->SentBuffers.empty()) {
        *TxBuf = S->SentBuffers.front();
        S->SentBuffers.pop_front();
      }
    }
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Transmit(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN HeaderSize, UINTN Size, VOID *Buffer,
                                    const EFI_MAC_ADDRESS *, const EFI_MAC_ADDRESS *, const UINT16 *) {
    FakeSnp *S = Of(This);
    if (S->Mode.State != EfiSimpleNetworkInitialized) return EFI_NOT_STARTED;
    if (HeaderSize != 0) return EFI_INVALID_PARAMETER;  // the service builds its headers
    auto *B = static_cast<UINT8 *>(Buffer);
    S->Sent.emplace_back(B, B + Size);
    // After sending A and then B without a GetStatus between them, only B can still be handed
    // back.
    if (S->Traits.LastBufferOnly) S->SentBuffers.clear();
    S->SentBuffers.push_back(Buffer);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Receive(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN *HeaderSize, UINTN *Size, VOID *Buffer,
                                   EFI_MAC_ADDRESS *, EFI_MAC_ADDRESS *, UINT16 *) {
    FakeSnp *S = Of(This);
    if (S->Mode.State != EfiSimpleNetworkInitialized) return EFI_NOT_STARTED;
    if (S->Inbox.empty()) return EFI_NOT_READY;
    const Bytes &F = S->Inbox.front();
    // The frame stays at the front and Size tells what it needs. Until the caller comes with a
    // larger buffer, the frames behind it cannot be reached.
    if (*Size < F.size()) {
      *Size = F.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    if (!F.empty()) std::memcpy(Buffer, F.data(), F.size());  // an empty frame's data() may be null
    *Size = F.size();
    if (HeaderSize != nullptr) *HeaderSize = 14;
    // F refers to the front element, so it may go only after its last use.
    S->Inbox.pop_front();
    return EFI_SUCCESS;
  }

  // A frame to the station (or To) of EtherType with Payload.
  void Queue(const UINT8 *To, UINT16 EtherType, const Bytes &Payload) {
    static constexpr UINT8 kFrom[6] = {0x02, 0, 0, 0, 0, 0x77};
    Bytes F(To, To + 6);
    F.insert(F.end(), kFrom, kFrom + 6);
    // The two addresses fill bytes 0 to 11, so the type lands in 12 and 13, high byte first:
    // 0x88B5 becomes 88 B5. No padding is added: 46 bytes of payload make a frame of 60.
    F.resize(F.size() + 2);
    StoreBe16(&F[F.size() - 2], EtherType);
    F.insert(F.end(), Payload.begin(), Payload.end());
    Inbox.push_back(std::move(F));
  }
};

}  // namespace netdrvtest
