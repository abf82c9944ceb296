/*
 * Runs caller-supplied enumeration functions when the firmware connects a controller. Create
 * installs a driver binding, Manage ties a function to a controller, and the firmware then calls
 * Supported and, if that succeeds, Start, which finds the function in the Controllers map. Done
 * and Repeat decide whether a controller can start again.
 */
#include "hostfw/storage/BusDriver.h"

#include "uefi/DriverBinding.h"

namespace hostfw::storage {

std::unique_ptr<BusDriver> BusDriver::Create(Firmware &Fw, std::string Name) {
  std::unique_ptr<BusDriver> Driver(new BusDriver(Fw, std::move(Name)));
  Driver->Record.Self = Driver.get();
  Driver->Record.Binding.Supported = Supported;
  Driver->Record.Binding.Start = Start;
  Driver->Record.Binding.Stop = Stop;
  Driver->Record.Binding.Version = 0x10;
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(Fw.BootServices()->InstallProtocolInterface(&Handle, &gEfiDriverBindingProtocolGuid,
                                                            EFI_NATIVE_INTERFACE, &Driver->Record.Binding))) {
    Fw.Fail("storage: cannot install the bus driver " + Driver->DriverName);
    return nullptr;
  }
  // The handle is known only after the install, so these two fields are filled last; the
  // destructor takes a null DriverBindingHandle to mean that nothing was installed.
  Driver->Record.Binding.ImageHandle = Handle;
  Driver->Record.Binding.DriverBindingHandle = Handle;
  return Driver;
}

BusDriver::~BusDriver() {
  if (Record.Binding.DriverBindingHandle != nullptr && Fw.IsHandle(Record.Binding.DriverBindingHandle)) {
    (void)Fw.BootServices()->UninstallProtocolInterface(Record.Binding.DriverBindingHandle,
                                                         &gEfiDriverBindingProtocolGuid, &Record.Binding);
  }
}

void BusDriver::Manage(EFI_HANDLE Controller, Enumerate Start, bool Repeat) {
  // Managing a controller again replaces its entry and clears Done, so its enumeration can run
  // once more.
  Controllers[Controller] = Entry{std::move(Start), Repeat, false};
}

bool BusDriver::Enumerated(EFI_HANDLE Controller) const {
  auto It = Controllers.find(Controller);
  return It != Controllers.end() && It->second.Done;
}

EFI_STATUS EFIAPI BusDriver::Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                       EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  BusDriver *Self = reinterpret_cast<BindingRecord *>(This)->Self;
  auto It = Self->Controllers.find(Controller);
  // Controllers not given to Manage are refused, which keeps the driver off unrelated handles.
  if (It == Self->Controllers.end()) {
    return EFI_UNSUPPORTED;
  }
  return It->second.Done && !It->second.Repeat ? EFI_ALREADY_STARTED : EFI_SUCCESS;
}

EFI_STATUS EFIAPI BusDriver::Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  BusDriver *Self = reinterpret_cast<BindingRecord *>(This)->Self;
  auto It = Self->Controllers.find(Controller);
  if (It == Self->Controllers.end() || (It->second.Done && !It->second.Repeat)) {
    return EFI_UNSUPPORTED;
  }
  // Counts each attempt, including one that fails.
  Self->Starts++;
  EFI_STATUS Status = It->second.Start(Controller);
  // A failure leaves Done as it was, so a later connect can try again.
  if (!EFI_ERROR(Status)) {
    It->second.Done = true;
  }
  return Status;
}

EFI_STATUS EFIAPI BusDriver::Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Children,
                                  EFI_HANDLE *ChildHandles) {
  return EFI_UNSUPPORTED;  // children live until the model goes
}

}  // namespace hostfw::storage
