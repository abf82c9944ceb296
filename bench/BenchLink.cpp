/*
 * Emulates the network side of a UEFI controller in memory, so that a driver can bind to it and
 * exchange packets with a fixed peer. Install publishes the handle, a driver creates children
 * through the two bindings, and the children's protocol functions lead back to the owning Link,
 * whose queues and counters they share. Received data needs both an offered frame and a posted
 * token; whichever arrives second triggers Deliver, which pairs them and signals the token. The
 * consumer later signals the frame's recycle event, which marks it as returned. MakeFrame and
 * Offer depend on the boot services that Install stores, so Install comes first.
 */
#include "bench/BenchLink.h"

#include <algorithm>
#include <cstring>

#include "bench/BenchFirmware.h"
#include "uefi/DevicePath.h"
#include "uefi/DevicePathProtocols.h"

namespace bench {

// One managed-network child. Handle is the key by which RemoveChild finds it, and Configured gates
// Transmit and Receive. MnpCreateChild fills the fields by position, so a change of their order
// must be made there too.
struct Link::MnpChild {
  EFI_MANAGED_NETWORK_PROTOCOL Protocol;  // first: found from This
  Link *Owner;
  EFI_HANDLE Handle;
  EFI_MANAGED_NETWORK_CONFIG_DATA Config;
  bool Configured;
};

struct Link::ArpChild {
  EFI_ARP_PROTOCOL Protocol;  // first
  Link *Owner;
  EFI_HANDLE Handle;
};

// The protocol functions are static because firmware calls them through plain function pointers.
// Link names this struct as a friend, which gives them its private queues and counters.
struct LinkOps {
  static Link::MnpChild *Mnp(EFI_MANAGED_NETWORK_PROTOCOL *This) { return reinterpret_cast<Link::MnpChild *>(This); }

  // Both outputs are optional and are filled even for an unconfigured child; only the status then
  // tells the caller that it is EFI_NOT_STARTED.
  static EFI_STATUS EFIAPI GetModeData(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *Config,
                                       EFI_SIMPLE_NETWORK_MODE *Mode) {
    if (This == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Link::MnpChild *Child = Mnp(This);
    Link *L = Child->Owner;
    if (Config != nullptr) {
      *Config = Child->Config;
    }
    if (Mode != nullptr) {
      // Fields not set below, such as the multicast filter count, must read as zero rather than as
      // the caller's old memory.
      std::memset(Mode, 0, sizeof(*Mode));
      Mode->State = 2;  // initialized
      Mode->HwAddressSize = 6;
      Mode->MediaHeaderSize = 14;
      Mode->MaxPacketSize = L->Mtu;
      Mode->ReceiveFilterMask = 0x1F;
      Mode->MaxMCastFilterCount = MAX_MCAST_FILTER_CNT;
      std::memcpy(&Mode->CurrentAddress, L->StationMac, 6);
      std::memcpy(&Mode->PermanentAddress, L->StationMac, 6);
      std::memset(&Mode->BroadcastAddress, 0xFF, 6);
      Mode->IfType = 1;
      Mode->MediaPresentSupported = TRUE;
      Mode->MediaPresent = TRUE;
    }
    return Child->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
  }

  static EFI_STATUS EFIAPI Configure(EFI_MANAGED_NETWORK_PROTOCOL *This, const EFI_MANAGED_NETWORK_CONFIG_DATA *Config) {
    if (This == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Link::MnpChild *Child = Mnp(This);
    if (Config == nullptr) {
      // Cleared before Cancel, because signalling an aborted token may run its notify function,
      // and a Receive posted from there must be refused with EFI_NOT_STARTED.
      Child->Configured = false;
      Cancel(This, nullptr);
      return EFI_SUCCESS;
    }
    Child->Config = *Config;
    Child->Configured = true;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI McastIpToMac(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN Ipv6, const EFI_IP_ADDRESS *Ip,
                                        EFI_MAC_ADDRESS *Mac) {
    if (This == nullptr || Ip == nullptr || Mac == nullptr || Ipv6) {
      return EFI_INVALID_PARAMETER;
    }
    std::memset(Mac, 0, sizeof(*Mac));
    Mac->Addr[0] = 0x01;
    Mac->Addr[1] = 0x00;
    Mac->Addr[2] = 0x5E;
    Mac->Addr[3] = Ip->v4.Addr[1] & 0x7F;
    Mac->Addr[4] = Ip->v4.Addr[2];
    Mac->Addr[5] = Ip->v4.Addr[3];
    return EFI_SUCCESS;
  }

  // Joining or leaving a group needs no state, since Deliver hands over frames without filtering
  // by destination.
  static EFI_STATUS EFIAPI Groups(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN, const EFI_MAC_ADDRESS *) {
    return This == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Transmit(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
    if (This == nullptr || Token == nullptr || Token->Event == nullptr || Token->Packet.TxData == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Link *L = Mnp(This)->Owner;
    if (!Mnp(This)->Configured) {
      return EFI_NOT_STARTED;
    }
    // The hook runs before the event is signalled, because from that point the caller may reuse or
    // free the packet's buffers.
    if (L->OnTransmit != nullptr) {
      L->OnTransmit(Token->Packet.TxData, L->OnTransmitArg);
    }
    L->Sent++;
    L->SentBytes += Token->Packet.TxData->DataLength;
    Token->Status = EFI_SUCCESS;
    return L->Bs->SignalEvent(Token->Event);
  }

  static EFI_STATUS EFIAPI Receive(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
    if (This == nullptr || Token == nullptr || Token->Event == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Link *L = Mnp(This)->Owner;
    if (!Mnp(This)->Configured) {
      return EFI_NOT_STARTED;
    }
    // Tested before the capacity, so a token posted twice gets EFI_ACCESS_DENIED even when the
    // ring is full. PushBack has no bounds check of its own, so the Full test must precede it.
    if (L->Receives.Contains(Token)) {
      return EFI_ACCESS_DENIED;
    }
    if (L->Receives.Full()) {
      return EFI_OUT_OF_RESOURCES;
    }
    L->Receives.PushBack(Token);
    L->Deliver();
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Cancel(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
    if (This == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Link *L = Mnp(This)->Owner;
    // Each pass takes one token off the front. With A, B, C posted and B cancelled, A goes to the
    // back, B is aborted and C goes to the back, leaving A, C. The pass count is fixed at the
    // start, so a token that a notify function posts again does not prolong the loop.
    bool Found = false;
    // Every posted token once round the ring; the others go back in order.
    for (size_t Left = L->Receives.Size(); Left > 0; Left--) {
      EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Posted = L->Receives.PopFront();
      if (Token != nullptr && Posted != Token) {
        L->Receives.PushBack(Posted);
        continue;
      }
      Posted->Status = EFI_ABORTED;
      // A token may be reused after an earlier completion, so the old frame pointer is cleared
      // before its owner sees the abort.
      Posted->Packet.RxData = nullptr;
      (void)L->Bs->SignalEvent(Posted->Event);
      Found = true;
    }
    // Transmits are complete before Transmit returns: nothing else to cancel.
    return (Found || Token == nullptr) ? EFI_SUCCESS : EFI_NOT_FOUND;
  }

  // Runs the deferred procedures that completions queued, as a link driver's
  // poll does.
  static EFI_STATUS EFIAPI Poll(EFI_MANAGED_NETWORK_PROTOCOL *This);

  // Installs Child's protocol on a new child handle and lists the child.
  template <typename Child>
  static EFI_STATUS AddChild(Link *L, std::vector<Child *> &Children, Child *C, const EFI_GUID *Guid,
                             EFI_HANDLE *ChildHandle) {
    // C belongs to this function from the call on: it is freed if the install fails and listed
    // otherwise. A null *ChildHandle asks the firmware for a new handle, which is stored below for
    // RemoveChild.
    EFI_STATUS Status = L->Bs->InstallMultipleProtocolInterfaces(ChildHandle, Guid, &C->Protocol, nullptr);
    if (EFI_ERROR(Status)) {
      delete C;
      return Status;
    }
    C->Handle = *ChildHandle;
    Children.push_back(C);
    return EFI_SUCCESS;
  }

  template <typename Child>
  static EFI_STATUS RemoveChild(Link *L, std::vector<Child *> &Children, const EFI_GUID *Guid,
                                EFI_HANDLE ChildHandle) {
    for (auto It = Children.begin(); It != Children.end(); ++It) {
      if ((*It)->Handle == ChildHandle) {
        Child *C = *It;
        // Uninstalled before anything is freed. If the firmware refuses, for example because a
        // consumer still has the protocol open, the child stays listed and valid, and the destroy
        // can be tried again.
        EFI_STATUS Status = L->Bs->UninstallMultipleProtocolInterfaces(ChildHandle, Guid, &C->Protocol, nullptr);
        if (EFI_ERROR(Status)) {
          return Status;
        }
        Children.erase(It);
        delete C;
        return EFI_SUCCESS;
      }
    }
    return EFI_INVALID_PARAMETER;
  }

  static EFI_STATUS EFIAPI MnpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
    if (This == nullptr || ChildHandle == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Link *L = reinterpret_cast<Link::Binding *>(This)->Owner;
    auto *Child = new Link::MnpChild{{GetModeData, Configure, McastIpToMac, Groups, Transmit, Receive, Cancel, Poll},
                                     L, nullptr, {}, false};
    return AddChild(L, L->MnpChildren, Child, &gEfiManagedNetworkProtocolGuid, ChildHandle);
  }

  static EFI_STATUS EFIAPI MnpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
    Link *L = reinterpret_cast<Link::Binding *>(This)->Owner;
    return RemoveChild(L, L->MnpChildren, &gEfiManagedNetworkProtocolGuid, ChildHandle);
  }

  static EFI_STATUS EFIAPI ArpConfigure(EFI_ARP_PROTOCOL *This, const EFI_ARP_CONFIG_DATA *) {
    return This == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  }
  // No ARP cache is kept, so entries cannot be added, and the find, delete and flush calls below
  // have nothing to report.
  static EFI_STATUS EFIAPI ArpAdd(EFI_ARP_PROTOCOL *, BOOLEAN, const VOID *, const VOID *, UINT32, BOOLEAN) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI ArpFind(EFI_ARP_PROTOCOL *, BOOLEAN, const VOID *, UINT32 *, UINT32 *, EFI_ARP_FIND_DATA **,
                                   BOOLEAN) {
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI ArpDelete(EFI_ARP_PROTOCOL *, BOOLEAN, const VOID *) { return EFI_NOT_FOUND; }
  static EFI_STATUS EFIAPI ArpFlush(EFI_ARP_PROTOCOL *) { return EFI_NOT_FOUND; }
  static EFI_STATUS EFIAPI ArpRequest(EFI_ARP_PROTOCOL *This, const VOID *Target, EFI_EVENT, VOID *HwAddress) {
    if (This == nullptr || Target == nullptr || HwAddress == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    std::memcpy(HwAddress, reinterpret_cast<Link::ArpChild *>(This)->Owner->PeerMac, 6);
    return EFI_SUCCESS;
  }
  // ArpRequest finishes before it returns, so no request is ever pending here.
  static EFI_STATUS EFIAPI ArpCancel(EFI_ARP_PROTOCOL *, const VOID *, EFI_EVENT) { return EFI_NOT_FOUND; }

  static EFI_STATUS EFIAPI ArpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
    if (This == nullptr || ChildHandle == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Link *L = reinterpret_cast<Link::Binding *>(This)->Owner;
    auto *Child = new Link::ArpChild{
        {ArpConfigure, ArpAdd, ArpFind, ArpDelete, ArpFlush, ArpRequest, ArpCancel}, L, nullptr};
    return AddChild(L, L->ArpChildren, Child, &gEfiArpProtocolGuid, ChildHandle);
  }

  static EFI_STATUS EFIAPI ArpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
    Link *L = reinterpret_cast<Link::Binding *>(This)->Owner;
    return RemoveChild(L, L->ArpChildren, &gEfiArpProtocolGuid, ChildHandle);
  }

  // Context is the LinkFrame that MakeFrame gave to CreateEvent. The frame is not queued again
  // here; that takes another Offer.
  static VOID EFIAPI Recycled(EFI_EVENT, VOID *Context) { static_cast<LinkFrame *>(Context)->Out = false; }
};

// Moves no frames: Offer and Receive already run Deliver. It only dispatches procedures queued on
// the bench DPC service, so a consumer that queues them elsewhere would not see them run from
// here.
EFI_STATUS EFIAPI LinkOps::Poll(EFI_MANAGED_NETWORK_PROTOCOL *This) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  (void)BenchDpc()->DispatchDpc(BenchDpc());
  return EFI_SUCCESS;
}

Link::Link(const uint8_t (&Station)[6], const uint8_t (&Peer)[6], uint32_t LinkMtu) : Mtu(LinkMtu) {
  std::memcpy(StationMac, Station, 6);
  std::memcpy(PeerMac, Peer, 6);
  // The bindings store this, so the Link must stay at one address; its deleted copy operations
  // keep that true.
  MnpBinding = {{LinkOps::MnpCreateChild, LinkOps::MnpDestroyChild}, this};
  ArpBinding = {{LinkOps::ArpCreateChild, LinkOps::ArpDestroyChild}, this};
}

Link::~Link() {
  for (LinkFrame *Frame : Frames) {
    // Each event holds its frame as context, so it is closed before the frame is freed.
    if (Bs != nullptr) {
      (void)Bs->CloseEvent(Frame->RxData.RecycleEvent);
    }
    delete Frame;
  }
}

EFI_STATUS Link::Install(EFI_BOOT_SERVICES *Services) {
  Bs = Services;
  MAC_ADDR_DEVICE_PATH Node{};
  Node.Header.Type = MESSAGING_DEVICE_PATH;
  Node.Header.SubType = MSG_MAC_ADDR_DP;
  // The length is a two-byte little-endian field. Only the low byte is set, and the high byte
  // stays zero from the initializer.
  Node.Header.Length[0] = sizeof(Node);
  std::memcpy(&Node.MacAddress, StationMac, 6);
  Node.IfType = 1;
  EFI_DEVICE_PATH_PROTOCOL End{END_DEVICE_PATH_TYPE, 0xFF, {END_DEVICE_PATH_LENGTH, 0}};
  // The firmware keeps the pointer to these bytes rather than a copy, so Path must not be resized
  // or destroyed while the handle is installed. Uninstall passes the same pointer to identify the
  // interface.
  Path.resize(sizeof(Node) + sizeof(End));
  std::memcpy(Path.data(), &Node, sizeof(Node));
  std::memcpy(Path.data() + sizeof(Node), &End, sizeof(End));
  return Bs->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathProtocolGuid, Path.data(),
                                               &gEfiManagedNetworkServiceBindingProtocolGuid, &MnpBinding.Protocol,
                                               &gEfiArpServiceBindingProtocolGuid, &ArpBinding.Protocol, nullptr);
}

void Link::Uninstall() {
  // Handle is null before Install and after an earlier Uninstall, which makes the call a no-op
  // then.
  if (Handle != nullptr) {
    (void)Bs->UninstallMultipleProtocolInterfaces(Handle, &gEfiDevicePathProtocolGuid, Path.data(),
                                                  &gEfiManagedNetworkServiceBindingProtocolGuid, &MnpBinding.Protocol,
                                                  &gEfiArpServiceBindingProtocolGuid, &ArpBinding.Protocol, nullptr);
    Handle = nullptr;
  }
}

LinkFrame *Link::MakeFrame(std::vector<uint8_t> Datagram) {
  auto *Frame = new LinkFrame;
  Frame->Bytes = std::move(Datagram);
  EFI_MANAGED_NETWORK_RECEIVE_DATA &Rx = Frame->RxData;
  // The event is created before the frame is listed, so a failure returns null and leaves Frames
  // unchanged.
  if (Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, LinkOps::Recycled, Frame, &Rx.RecycleEvent) != EFI_SUCCESS) {
    delete Frame;
    return nullptr;
  }
  // The lengths count a 14-byte media header that has no bytes behind it: a 1500-byte datagram
  // gives PacketLength 1514 and DataLength 1500, and MediaHeader stays null.
  Rx.PacketLength = (UINT32)Frame->Bytes.size() + 14;
  Rx.HeaderLength = 14;
  Rx.AddressLength = 6;
  Rx.DataLength = (UINT32)Frame->Bytes.size();
  Rx.ProtocolType = 0x0800;
  Rx.DestinationAddress = StationMac;
  Rx.SourceAddress = PeerMac;
  Rx.MediaHeader = nullptr;
  // Points into the vector's storage, so Bytes may be rewritten in place between offers but not
  // resized.
  Rx.PacketData = Frame->Bytes.data();
  Frames.push_back(Frame);
  return Frame;
}

// Out is not examined, so the caller must wait for a frame's recycling before offering it again. A
// refused frame is left untouched.
bool Link::Offer(LinkFrame *Frame) {
  if (Waiting.Full()) {
    return false;
  }
  Waiting.PushBack(Frame);
  Deliver();
  return true;
}

// On return at least one of the two rings is empty. Both entries are popped and filled in before
// the signal, because a notify function may post another Receive and re-enter this function; the
// loop then rereads both rings.
void Link::Deliver() {
  while (!Waiting.Empty() && !Receives.Empty()) {
    LinkFrame *Frame = Waiting.PopFront();
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = Receives.PopFront();
    // Set before the signal, since the consumer may recycle the frame inside it; setting it
    // afterwards would leave a returned frame counted as out.
    Frame->Out = true;
    Token->Packet.RxData = &Frame->RxData;
    Token->Status = EFI_SUCCESS;
    (void)Bs->SignalEvent(Token->Event);
  }
}

// Walks the frames made so far. One that is still waiting for a receive does not count, because
// Deliver has not yet marked it.
uint64_t Link::FramesOut() const {
  uint64_t Count = 0;
  for (const LinkFrame *Frame : Frames) {
    Count += Frame->Out ? 1 : 0;
  }
  return Count;
}

}  // namespace bench
