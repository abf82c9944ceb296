#include "ravonet/Ip4Config2Impl.h"

#include "ravonet/Ip4Impl.h"
#include "runtime/Globals.h"
#include "runtime/List.h"

// The four protocol members, filled in with the data items.
static EFI_STATUS EFIAPI Config2SetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                        UINTN DataSize, const VOID *Data) {
  return EFI_UNSUPPORTED;
}

static EFI_STATUS EFIAPI Config2GetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                        UINTN *DataSize, VOID *Data) {
  return EFI_UNSUPPORTED;
}

static EFI_STATUS EFIAPI Config2RegisterDataNotify(EFI_IP4_CONFIG2_PROTOCOL *This,
                                                   EFI_IP4_CONFIG2_DATA_TYPE DataType, EFI_EVENT Event) {
  return EFI_UNSUPPORTED;
}

static EFI_STATUS EFIAPI Config2UnregisterDataNotify(EFI_IP4_CONFIG2_PROTOCOL *This,
                                                     EFI_IP4_CONFIG2_DATA_TYPE DataType, EFI_EVENT Event) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS Config2Initialize(Ip4Config2Instance *Instance) {
  // Filled in with the data items, the stored configuration and the form;
  // for now only what the service's installation needs.
  Instance->Signature = kIp4Config2Signature;
  InitializeListHead(&Instance->RosterLink);
  Instance->Policy = Ip4Config2PolicyDhcp;
  Instance->Initialized = TRUE;
  Instance->Config2Protocol.SetData = Config2SetData;
  Instance->Config2Protocol.GetData = Config2GetData;
  Instance->Config2Protocol.RegisterDataNotify = Config2RegisterDataNotify;
  Instance->Config2Protocol.UnregisterDataNotify = Config2UnregisterDataNotify;
  return EFI_SUCCESS;
}

VOID Config2Cleanup(Ip4Config2Instance *Instance) {
  if (!Instance->Initialized) {
    return;
  }
  if (Instance->DhcpChild != nullptr) {
    (void)ReleaseDhcpChild(Instance);
  }
  if (Instance->DhcpDoneEvent != nullptr) {
    (void)gBS->CloseEvent(Instance->DhcpDoneEvent);
    Instance->DhcpDoneEvent = nullptr;
  }
  if (Instance->DhcpWatchEvent != nullptr) {
    (void)gBS->CloseEvent(Instance->DhcpWatchEvent);
    Instance->DhcpWatchEvent = nullptr;
  }
  // Filled in with the data items and the form.
  Instance->Initialized = FALSE;
}

EFI_STATUS ReleaseDhcpChild(Ip4Config2Instance *Instance) {
  // Filled in with DHCP; no DHCP child is made before then.
  return EFI_SUCCESS;
}
