#include "tarnboot/TarnbootFdt.h"

#include <libfdt.h>

#include "runtime/Debug.h"
#include "runtime/Globals.h"
#include "runtime/List.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/Print.h"
#include "runtime/String.h"
#include "tarnboot/AArch64/Hardware.h"
#include "tarnboot/TarnbootHelper.h"
#include "tarnboot/TarnbootSettings.h"
#include "uefi/ConfigTables.h"

namespace {

// The root node of every tree.
constexpr int kRootOffset = 0;

// Room for "cpu@" and the hexadecimal core identifier (at most eight
// digits) with its NUL.
constexpr UINTN kCpuNameSize = 16;

constexpr CHAR8 kSpinTable[] = "spin-table";

// The pages of the new tree, released again on a fallback.
struct FdtBuffer {
  EFI_PHYSICAL_ADDRESS Base = 0;
  UINTN Pages = 0;
};

BOOLEAN IsReservedType(UINT32 Type) {
  switch (Type) {
    case EfiReservedMemoryType:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiUnusableMemory:
    case EfiACPIReclaimMemory:
    case EfiACPIMemoryNVS:
      return TRUE;
    default:
      return FALSE;
  }
}

int SetProp64(VOID *Fdt, int Node, const CHAR8 *Name, UINT64 Value) {
  fdt64_t Cell = cpu_to_fdt64(Value);
  return fdt_setprop(Fdt, Node, Name, &Cell, sizeof(Cell));
}

int SetProp32(VOID *Fdt, int Node, const CHAR8 *Name, UINT32 Value) {
  fdt32_t Cell = cpu_to_fdt32(Value);
  return fdt_setprop(Fdt, Node, Name, &Cell, sizeof(Cell));
}

// A string property with its NUL.
int SetPropString(VOID *Fdt, int Node, const CHAR8 *Name, const CHAR8 *Value) {
  return fdt_setprop(Fdt, Node, Name, Value, (int)AsciiStrLen(Value) + 1);
}

// Allocates the pages for the new tree: below the ceiling first, anywhere
// when there is no ceiling or nothing fits below it.
EFI_STATUS AllocateTreePages(EFI_PHYSICAL_ADDRESS SystemMemoryBase, UINTN Pages, EFI_PHYSICAL_ADDRESS *Base) {
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (gTarnbootSettings.FdtCeilingOffset != 0) {
    EFI_PHYSICAL_ADDRESS Ceiling = SystemMemoryBase + gTarnbootSettings.FdtCeilingOffset;
    *Base = Ceiling;
    Status = gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesData, Pages, Base);
    if (!EFI_ERROR(Status)) {
      return EFI_SUCCESS;
    }
    DEBUG((DEBUG_WARN,
           "Warning: Failed to load FDT below address 0x%lX (%r). Will try again at a random address "
           "anywhere.\n",
           Ceiling, Status));
  }
  Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, Base);
  if (!EFI_ERROR(Status)) {
    DEBUG((
        DEBUG_WARN,
        "WARNING: Loaded FDT at random address 0x%lX.\nWARNING: There is a risk of accidental overwriting by "
        "other code/data.\n",
        *Base));
  }
  return Status;
}

// The "memory" node from the first system-memory region, when the tree
// has none (a node named "memory@..." counts as one). Each property is
// tried on its own: one that does not fit is skipped, the next may.
VOID AddMemoryNode(VOID *Fdt) {
  if (fdt_subnode_offset(Fdt, kRootOffset, "memory") >= 0) {
    return;
  }
  int Node = fdt_add_subnode(Fdt, kRootOffset, "memory");
  if (Node < 0) {
    DEBUG((DEBUG_ERROR, "Fail to set new 'memory region' (err:%d)\n", Node));
    return;
  }
  int Errors[3] = {SetPropString(Fdt, Node, "name", "memory"),
                   SetPropString(Fdt, Node, "device_type", "memory"), 0};
  LIST_ENTRY Regions;
  (void)CollectSystemMemory(&Regions);  // an empty list leaves "reg" out
  if (!IsListEmpty(&Regions)) {
    const SystemMemoryResource *First = BASE_CR(Regions.ForwardLink, SystemMemoryResource, Link);
    // Always two 64-bit numbers, whatever the root's cell counts say.
    fdt64_t Reg[2] = {cpu_to_fdt64(First->PhysicalStart), cpu_to_fdt64(First->ResourceLength)};
    Errors[2] = fdt_setprop(Fdt, Node, "reg", Reg, sizeof(Reg));
  }
  FreeSystemMemory(&Regions);
  for (int Err : Errors) {
    if (Err < 0) {
      DEBUG((DEBUG_ERROR, "Fail to set new 'memory region' (err:%d)\n", Err));
    }
  }
}

// Every firmware-owned range of the memory map becomes a reservation.
// FALSE: no buffer for the map (the caller falls back).
BOOLEAN AddReservations(VOID *Fdt) {
  UINTN MapSize = 0;
  UINTN MapKey = 0;
  UINTN DescriptorSize = 0;
  UINT32 DescriptorVersion = 0;
  EFI_STATUS Status = gBS->GetMemoryMap(&MapSize, nullptr, &MapKey, &DescriptorSize, &DescriptorVersion);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return TRUE;  // no map to read: no reservations
  }
  // One page more: the buffer itself may add a descriptor.
  UINTN Pages = EFI_SIZE_TO_PAGES(MapSize) + 1;
  EFI_MEMORY_DESCRIPTOR *Map = (EFI_MEMORY_DESCRIPTOR *)AllocatePages(Pages);
  if (Map == nullptr) {
    return FALSE;
  }
  MapSize = EFI_PAGES_TO_SIZE(Pages);
  Status = gBS->GetMemoryMap(&MapSize, Map, &MapKey, &DescriptorSize, &DescriptorVersion);
  if (!EFI_ERROR(Status) && DescriptorSize >= sizeof(EFI_MEMORY_DESCRIPTOR)) {
    UINTN Count = MapSize / DescriptorSize;
    const UINT8 *Cursor = (const UINT8 *)Map;
    for (UINTN Index = 0; Index < Count; Index++, Cursor += DescriptorSize) {
      const EFI_MEMORY_DESCRIPTOR *Descriptor = (const EFI_MEMORY_DESCRIPTOR *)Cursor;
      if (!IsReservedType(Descriptor->Type)) {
        continue;
      }
      UINT64 Size = EFI_PAGES_TO_SIZE(Descriptor->NumberOfPages);
      DEBUG((DEBUG_VERBOSE, "Reserved region of type %d [0x%lX, 0x%lX]\n", Descriptor->Type,
             Descriptor->PhysicalStart, Descriptor->PhysicalStart + Size));
      int Err = fdt_add_mem_rsv(Fdt, Descriptor->PhysicalStart, Size);
      if (Err != 0) {
        AsciiPrint("Warning: Fail to add 'memreserve' (err:%d)\n", Err);
      }
    }
  }
  FreePages(Map, Pages);
  return TRUE;
}

// CPU nodes from the platform's core table. FALSE: a CPU node could not
// be created (the caller falls back).
BOOLEAN AddCpuNodes(VOID *Fdt, const CpuCoreTable *CoreTable) {
  UINT64 Mpidr = ArmReadMpidr();
  UINT32 BootCluster = (UINT32)((Mpidr >> 8) & 0xFF);
  UINT32 BootCore = (UINT32)(Mpidr & 0xFF);

  int Cpus = fdt_subnode_offset(Fdt, kRootOffset, "cpus");
  BOOLEAN Created = FALSE;
  if (Cpus < 0) {
    // A failed add leaves Cpus negative, which fails every edit below it.
    Cpus = fdt_add_subnode(Fdt, kRootOffset, "cpus");
    Created = TRUE;
    (void)SetPropString(Fdt, Cpus, "name", "cpus");
    (void)SetProp32(Fdt, Cpus, "#address-cells", 2);
    (void)SetProp32(Fdt, Cpus, "#size-cells", 0);
  }

  for (UINT64 Index = 0; Index < CoreTable->NumberOfEntries; Index++) {
    const CpuCoreRecord *Core = &CoreTable->Cores[Index];
    UINT32 CoreId = (Core->ClusterId << 8) | Core->CoreId;
    CHAR8 Name[kCpuNameSize];
    AsciiSPrint(Name, sizeof(Name), "cpu@%x", CoreId);

    int Cpu;
    if (Created) {
      Cpu = fdt_add_subnode(Fdt, Cpus, Name);
      if (Cpu < 0) {
        // Name is ASCII: %a, not the UCS-2 %s.
        DEBUG((DEBUG_ERROR, "Error on creating '%a' node\n", Name));
        return FALSE;
      }
      (void)SetPropString(Fdt, Cpu, "device_type", "cpu");
      (void)SetProp64(Fdt, Cpu, "reg", CoreId);
    } else {
      Cpu = fdt_subnode_offset(Fdt, Cpus, Name);
      if (Cpu < 0) {
        continue;
      }
    }

    // Only nodes the tree declared with the spin-table method get a
    // release address; a node created above has no enable-method.
    int Length = 0;
    const VOID *Method = fdt_getprop(Fdt, Cpu, "enable-method", &Length);
    if (Method == nullptr || Length != (int)sizeof(kSpinTable) ||
        CompareMem(Method, kSpinTable, sizeof(kSpinTable)) != 0) {
      continue;
    }
    if (!gTarnbootSettings.SpinTableStart) {
      continue;
    }
    (void)SetProp64(Fdt, Cpu, "cpu-release-addr", Core->MailboxSetAddress);
    if (Core->ClusterId != BootCluster || Core->CoreId != BootCore) {
      (void)SetPropString(Fdt, Cpu, "status", "disabled");
    }
  }
  return TRUE;
}

}  // namespace

EFI_STATUS FdtErrorToStatus(int FdtError) {
  if (FdtError >= 0) {
    return EFI_SUCCESS;
  }
  switch (-FdtError) {
    case FDT_ERR_NOTFOUND:
      return EFI_NOT_FOUND;
    case FDT_ERR_EXISTS:
      return EFI_ALREADY_STARTED;
    case FDT_ERR_NOSPACE:
      return EFI_BUFFER_TOO_SMALL;
    case FDT_ERR_BADOFFSET:
    case FDT_ERR_BADPATH:
    case FDT_ERR_BADPHANDLE:
    case FDT_ERR_BADSTATE:
    case FDT_ERR_BADVALUE:
    case FDT_ERR_BADNCELLS:
      return EFI_INVALID_PARAMETER;
    case FDT_ERR_BADVERSION:
    case FDT_ERR_TRUNCATED:
    case FDT_ERR_BADMAGIC:
    case FDT_ERR_BADSTRUCTURE:
    case FDT_ERR_BADLAYOUT:
      return EFI_INVALID_PARAMETER;
    default:
      return EFI_DEVICE_ERROR;
  }
}

VOID *FindConfigurationTable(const EFI_GUID &Guid) {
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid(&gST->ConfigurationTable[Index].VendorGuid, &Guid)) {
      return gST->ConfigurationTable[Index].VendorTable;
    }
  }
  return nullptr;
}

EFI_STATUS PrepareDeviceTree(EFI_PHYSICAL_ADDRESS SystemMemoryBase, const CHAR8 *CommandLine,
                             EFI_PHYSICAL_ADDRESS InitrdStart, UINTN InitrdSize,
                             EFI_PHYSICAL_ADDRESS *FdtAddress, UINTN *FdtSize, BOOLEAN FdtOwnedByLoader) {
  if (FdtAddress == nullptr || FdtSize == nullptr || *FdtAddress == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const VOID *Loaded = (const VOID *)(UINTN)*FdtAddress;
  UINTN LoadedSize = *FdtSize;

  // The header check reads the whole header: a shorter load cannot hold one.
  int Err = LoadedSize < sizeof(struct fdt_header) ? -FDT_ERR_TRUNCATED : fdt_check_header(Loaded);
  if (Err != 0) {
    AsciiPrint("ERROR: Device Tree header not valid (err:%d)\n", Err);
    return EFI_INVALID_PARAMETER;
  }
  UINTN TotalSize = fdt_totalsize(Loaded);
  if (TotalSize > LoadedSize) {
    AsciiPrint("ERROR: Incomplete FDT. Only %d/%d bytes have been loaded.\n", (int)LoadedSize,
               (int)TotalSize);
    return EFI_INVALID_PARAMETER;
  }

  UINT64 Alignment = gTarnbootSettings.FdtBufferAlignment;
  FdtBuffer Buffer;
  Buffer.Pages = EFI_SIZE_TO_PAGES(TotalSize + gTarnbootSettings.FdtExtraSpace + Alignment);
  VOID *Fdt = nullptr;
  const CpuCoreTable *CoreTable = nullptr;
  int Chosen = 0;

  if (EFI_ERROR(AllocateTreePages(SystemMemoryBase, Buffer.Pages, &Buffer.Base))) {
    Buffer.Pages = 0;
    goto Fallback;
  }
  {
    EFI_PHYSICAL_ADDRESS Start = Buffer.Base;
    if (Alignment != 0) {
      Start = (Start + Alignment - 1) & ~(Alignment - 1);
    }
    UINT64 Room = Buffer.Base + EFI_PAGES_TO_SIZE(Buffer.Pages) - Start;
    if (Room > 0x7FFFFFFF) {
      Room = 0x7FFFFFFF;  // libfdt sizes are int
    }
    Fdt = (VOID *)(UINTN)Start;
    Err = fdt_open_into(Loaded, Fdt, (int)Room);
    if (Err != 0) {
      DEBUG((DEBUG_ERROR, "fdt_open_into(): %a\n", fdt_strerror(Err)));
      goto Fallback;
    }
  }

  Chosen = fdt_subnode_offset(Fdt, kRootOffset, "chosen");
  if (Chosen < 0) {
    Chosen = fdt_add_subnode(Fdt, kRootOffset, "chosen");
    if (Chosen < 0) {
      DEBUG((DEBUG_ERROR, "Error on finding 'chosen' node\n"));
      goto Fallback;
    }
  }

  if (CommandLine != nullptr && CommandLine[0] != '\0') {
    Err = SetPropString(Fdt, Chosen, "bootargs", CommandLine);
    if (Err != 0) {
      DEBUG((DEBUG_ERROR, "Fail to set new 'bootarg' (err:%d)\n", Err));
    }
  }

  if (InitrdSize != 0) {
    Err = SetProp64(Fdt, Chosen, "linux,initrd-start", InitrdStart);
    if (Err != 0) {
      DEBUG((DEBUG_ERROR, "Fail to set new 'linux,initrd-start' (err:%d)\n", Err));
    }
    Err = SetProp64(Fdt, Chosen, "linux,initrd-end", InitrdStart + InitrdSize);
    if (Err != 0) {
      DEBUG((DEBUG_ERROR, "Fail to set new 'linux,initrd-end' (err:%d)\n", Err));
    }
  }

  AddMemoryNode(Fdt);

  if (!AddReservations(Fdt)) {
    goto Fallback;
  }

  CoreTable = (const CpuCoreTable *)FindConfigurationTable(gPlatformCoreTableGuid);
  if (CoreTable != nullptr && !AddCpuNodes(Fdt, CoreTable)) {
    goto Fallback;
  }

  if (FdtOwnedByLoader) {
    FreePages((VOID *)Loaded, EFI_SIZE_TO_PAGES(LoadedSize));
  }
  (void)fdt_pack(Fdt);
  *FdtAddress = (EFI_PHYSICAL_ADDRESS)(UINTN)Fdt;
  *FdtSize = fdt_totalsize(Fdt);
  return EFI_SUCCESS;

Fallback:
  // The kernel gets the tree exactly as loaded; edits made so far go
  // with the new buffer.
  if (Buffer.Pages != 0) {
    gBS->FreePages(Buffer.Base, Buffer.Pages);
  }
  *FdtSize = TotalSize;
  return EFI_SUCCESS;
}
