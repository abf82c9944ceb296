#include "tarnboot/TarnbootFdt.h"

#include <libfdt.h>

#include "runtime/Debug.h"
#include "runtime/FdtAddress.h"
#include "runtime/Globals.h"
#include "runtime/List.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/Print.h"
#include "runtime/ScopeGuard.h"
#include "runtime/String.h"
#include "tarnboot/AArch64/Hardware.h"
#include "tarnboot/MemoryMap.h"
#include "tarnboot/SystemMemory.h"
#include "tarnboot/TarnbootSettings.h"
#include "uefi/ConfigTables.h"

namespace {

// The root node of every tree.
constexpr int kRootOffset = 0;

// Room for "cpu@" and the hexadecimal core identifier (at most eight
// digits) with its NUL.
constexpr UINTN kCpuNameSize = 16;

constexpr CHAR8 kSpinTable[] = "spin-table";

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

// Value as Cells big-endian cells at Out; FALSE when it does not fit.
BOOLEAN PutCells(UINT64 Value, int Cells, fdt32_t *Out) {
  if (Cells == 1 && Value > 0xFFFFFFFF) {
    return FALSE;
  }
  if (Cells == 2) {
    *Out++ = cpu_to_fdt32((UINT32)(Value >> 32));
  }
  *Out = cpu_to_fdt32((UINT32)Value);
  return TRUE;
}

// The "memory" node from the first system-memory region, when the tree
// has none (a node named "memory@..." counts as one). Each property is
// tried on its own: one that does not fit is skipped, the next may. "reg"
// is written in the root's cells, as the kernel reads it; a region those
// cannot express is left out.
VOID AddMemoryNode(VOID *Fdt) {
  if (fdt_subnode_offset(Fdt, kRootOffset, "memory") >= 0) {
    return;
  }
  int Node = fdt_add_subnode(Fdt, kRootOffset, "memory");
  if (Node < 0) {
    DEBUG((DEBUG_ERROR, "Fail to set new 'memory region' (%a)\n", fdt_strerror(Node)));
    return;
  }
  int Errors[3] = {SetPropString(Fdt, Node, "name", "memory"),
                   SetPropString(Fdt, Node, "device_type", "memory"), 0};
  LIST_ENTRY Regions;
  (void)CollectSystemMemory(&Regions);  // an empty list leaves "reg" out
  if (!IsListEmpty(&Regions)) {
    const SystemMemoryResource *First = BASE_CR(Regions.ForwardLink, SystemMemoryResource, Link);
    int AddressCells = FdtRootAddressCells(Fdt);
    int SizeCells = FdtRootSizeCells(Fdt);
    fdt32_t Reg[4];
    if (AddressCells < 0 || SizeCells < 0 || !PutCells(First->PhysicalStart, AddressCells, Reg) ||
        !PutCells(First->ResourceLength, SizeCells, Reg + AddressCells)) {
      DEBUG((DEBUG_ERROR, "Fail to set new 'memory region': 0x%lX+0x%lX does not fit the root's cells\n",
             First->PhysicalStart, First->ResourceLength));
    } else {
      Errors[2] = fdt_setprop(Fdt, Node, "reg", Reg, (int)sizeof(fdt32_t) * (AddressCells + SizeCells));
    }
  }
  FreeSystemMemory(&Regions);
  for (int Err : Errors) {
    if (Err < 0) {
      DEBUG((DEBUG_ERROR, "Fail to set new 'memory region' (%a)\n", fdt_strerror(Err)));
    }
  }
}

// Every firmware-owned range of the memory map becomes a reservation.
// FALSE: no buffer for the map (the caller falls back).
BOOLEAN AddReservations(VOID *Fdt) {
  FirmwareMemoryMap Map;
  EFI_STATUS Status = ReadMemoryMap(&Map, 1);
  if (Status == EFI_OUT_OF_RESOURCES) {
    return FALSE;
  }
  if (EFI_ERROR(Status)) {
    return TRUE;  // no map to read: no reservations
  }
  for (UINTN Index = 0; Index < Map.Count(); Index++) {
    const EFI_MEMORY_DESCRIPTOR &Descriptor = Map.At(Index);
    if (!IsReservedType(Descriptor.Type)) {
      continue;
    }
    UINT64 Size = EFI_PAGES_TO_SIZE(Descriptor.NumberOfPages);
    DEBUG((DEBUG_VERBOSE, "Reserved region of type %d [0x%lX, 0x%lX]\n", Descriptor.Type, Descriptor.PhysicalStart,
           Descriptor.PhysicalStart + Size));
    int Err = fdt_add_mem_rsv(Fdt, Descriptor.PhysicalStart, Size);
    if (Err != 0) {
      AsciiPrint("Warning: Fail to add 'memreserve' (%a)\n", fdt_strerror(Err));
    }
  }
  FreeMemoryMap(&Map);
  return TRUE;
}

// CPU nodes from the platform's core table. FALSE: a CPU node could not
// be created (the caller falls back).
BOOLEAN AddCpuNodes(VOID *Fdt, const CpuCoreTable *CoreTable, const SpinTableSlots &Slots) {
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
    UINT64 Release = Slots.First != 0 ? SpinTableSlot(Slots, *Core) : Core->MailboxSetAddress;
    (void)SetProp64(Fdt, Cpu, "cpu-release-addr", Release);
    if (Core->ClusterId != BootCluster || Core->CoreId != BootCore) {
      (void)SetPropString(Fdt, Cpu, "status", "disabled");
    }
  }
  return TRUE;
}

// From version 16 on, libfdt copies a tree into the latest form with the
// strings block its header declares, while it reads names of such a tree
// up to the tree's end: a name must end inside that block, or the copy
// loses it. (Older trees it does not copy.)
int CheckPropertyName(const VOID *Tree, UINT32 NameOffset) {
  if (fdt_version(Tree) < 16) {
    return 0;
  }
  UINT32 Size = fdt_size_dt_strings(Tree);
  if (NameOffset >= Size) {
    return -FDT_ERR_BADOFFSET;
  }
  const CHAR8 *Name = (const CHAR8 *)Tree + fdt_off_dt_strings(Tree) + NameOffset;
  for (UINT32 Index = 0; Index < Size - NameOffset; Index++) {
    if (Name[Index] == '\0') {
      return 0;
    }
  }
  return -FDT_ERR_TRUNCATED;
}

}  // namespace

int FdtCheckUntrusted(const VOID *Tree, UINTN BufferSize) {
  if (Tree == nullptr || BufferSize < sizeof(struct fdt_header)) {
    return -FDT_ERR_TRUNCATED;
  }
  int Err = fdt_check_header(Tree);
  if (Err != 0) {
    return Err;
  }
  if (fdt_totalsize(Tree) > BufferSize) {
    return -FDT_ERR_TRUNCATED;
  }
  // The same walk as the full check's, which therefore ends once this one
  // has: each step must move on, and a property's length must end where
  // the step ends (a length near 4 GiB wraps the walk's int offsets).
  for (int Offset = 0;;) {
    int Next = 0;
    UINT32 Tag = fdt_next_tag(Tree, Offset, &Next);
    if (Tag == FDT_END) {
      break;  // the end, or an error the full check reports
    }
    if (Next <= Offset) {
      return -FDT_ERR_BADSTRUCTURE;
    }
    // Before version 16 a node's name is its path: libfdt finds no name in
    // one without a '/', which its full check then reads through.
    int NameLength = 0;
    if (Tag == FDT_BEGIN_NODE && fdt_get_name(Tree, Offset, &NameLength) == nullptr) {
      return NameLength;
    }
    if (Tag == FDT_PROP) {
      // The structure block need not be aligned: its fields are read bytewise.
      const UINT8 *Property = (const UINT8 *)fdt_offset_ptr(Tree, Offset, sizeof(struct fdt_property));
      if (Property == nullptr ||
          (UINT64)Offset + sizeof(struct fdt_property) +
                  fdt32_ld((const fdt32_t *)(Property + offsetof(struct fdt_property, len))) >
              (UINT64)Next) {
        return -FDT_ERR_BADSTRUCTURE;
      }
      Err = CheckPropertyName(Tree, fdt32_ld((const fdt32_t *)(Property + offsetof(struct fdt_property, nameoff))));
      if (Err != 0) {
        return Err;
      }
    }
    Offset = Next;
  }
  return fdt_check_full(Tree, BufferSize);
}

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

BOOLEAN FdtNodeAvailable(const VOID *Tree, int Node) {
  int Length = 0;
  const CHAR8 *Status = (const CHAR8 *)fdt_getprop(Tree, Node, "status", &Length);
  return Status == nullptr || (Length == 5 && CompareMem(Status, "okay", 5) == 0) ||
         (Length == 3 && CompareMem(Status, "ok", 3) == 0);
}

EFI_STATUS PrepareDeviceTree(EFI_PHYSICAL_ADDRESS SystemMemoryBase, const CHAR8 *CommandLine,
                             EFI_PHYSICAL_ADDRESS InitrdStart, UINTN InitrdSize,
                             EFI_PHYSICAL_ADDRESS *FdtAddress, UINTN *FdtSize, BOOLEAN FdtOwnedByLoader) {
  if (FdtAddress == nullptr || FdtSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PreparedTree Tree;
  EFI_STATUS Status = PrepareKernelTree(SystemMemoryBase, CommandLine, InitrdStart, InitrdSize, *FdtAddress,
                                        *FdtSize, FdtOwnedByLoader, SpinTableSlots(), &Tree);
  if (!EFI_ERROR(Status)) {
    *FdtAddress = Tree.Address;
    *FdtSize = Tree.Size;
  }
  return Status;
}

EFI_STATUS PrepareKernelTree(EFI_PHYSICAL_ADDRESS SystemMemoryBase, const CHAR8 *CommandLine,
                             EFI_PHYSICAL_ADDRESS InitrdStart, UINTN InitrdSize, EFI_PHYSICAL_ADDRESS LoadedTree,
                             UINTN LoadedSize, BOOLEAN FdtOwnedByLoader, const SpinTableSlots &Slots,
                             PreparedTree *Tree) {
  if (Tree == nullptr || LoadedTree == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const VOID *Loaded = (const VOID *)(UINTN)LoadedTree;

  // The header check reads the whole header: a shorter load cannot hold one.
  int Err = LoadedSize < sizeof(struct fdt_header) ? -FDT_ERR_TRUNCATED : fdt_check_header(Loaded);
  if (Err != 0) {
    AsciiPrint("ERROR: Device Tree header not valid (%a)\n", fdt_strerror(Err));
    return FdtErrorToStatus(Err);
  }
  UINTN TotalSize = fdt_totalsize(Loaded);
  if (TotalSize > LoadedSize) {
    AsciiPrint("ERROR: Incomplete FDT. Only %d/%d bytes have been loaded.\n", (int)LoadedSize, (int)TotalSize);
    return EFI_INVALID_PARAMETER;
  }
  // Nothing below reads a tree that is not whole: libfdt trusts the
  // structure it walks.
  Err = FdtCheckUntrusted(Loaded, TotalSize);
  if (Err != 0) {
    AsciiPrint("ERROR: Device Tree damaged (%a): it is not used.\n", fdt_strerror(Err));
    return FdtErrorToStatus(Err);
  }
  // Unless a new buffer takes its place, the kernel gets the tree as loaded.
  *Tree = PreparedTree();
  Tree->Address = LoadedTree;
  Tree->Size = TotalSize;
  if (FdtOwnedByLoader) {
    Tree->Pages = LoadedTree;
    Tree->PageCount = EFI_SIZE_TO_PAGES(LoadedSize);
  }

  // From here on every failure falls back to the loaded tree: the new
  // pages go, and edits made so far with them.
  UINT64 Alignment = gTarnbootSettings.FdtBufferAlignment;
  UINTN Pages = EFI_SIZE_TO_PAGES(TotalSize + gTarnbootSettings.FdtExtraSpace + Alignment);
  EFI_PHYSICAL_ADDRESS Base = 0;
  if (EFI_ERROR(AllocateTreePages(SystemMemoryBase, Pages, &Base))) {
    return EFI_SUCCESS;
  }
  ScopeGuard Fallback([&] { (void)gBS->FreePages(Base, Pages); });

  EFI_PHYSICAL_ADDRESS Start = Alignment != 0 ? (Base + Alignment - 1) & ~(Alignment - 1) : Base;
  UINT64 Room = Base + EFI_PAGES_TO_SIZE(Pages) - Start;
  if (Room > 0x7FFFFFFF) {
    Room = 0x7FFFFFFF;  // libfdt sizes are int
  }
  VOID *Fdt = (VOID *)(UINTN)Start;
  Err = fdt_open_into(Loaded, Fdt, (int)Room);
  if (Err != 0) {
    DEBUG((DEBUG_ERROR, "fdt_open_into(): %a\n", fdt_strerror(Err)));
    return EFI_SUCCESS;
  }

  int Chosen = fdt_subnode_offset(Fdt, kRootOffset, "chosen");
  if (Chosen < 0) {
    Chosen = fdt_add_subnode(Fdt, kRootOffset, "chosen");
    if (Chosen < 0) {
      DEBUG((DEBUG_ERROR, "Error on finding 'chosen' node\n"));
      return EFI_SUCCESS;
    }
  }
  if (CommandLine != nullptr && CommandLine[0] != '\0') {
    Err = SetPropString(Fdt, Chosen, "bootargs", CommandLine);
    if (Err != 0) {
      DEBUG((DEBUG_ERROR, "Fail to set new 'bootarg' (%a)\n", fdt_strerror(Err)));
    }
  }
  if (InitrdSize != 0) {
    Err = SetProp64(Fdt, Chosen, "linux,initrd-start", InitrdStart);
    if (Err != 0) {
      DEBUG((DEBUG_ERROR, "Fail to set new 'linux,initrd-start' (%a)\n", fdt_strerror(Err)));
    }
    Err = SetProp64(Fdt, Chosen, "linux,initrd-end", InitrdStart + InitrdSize);
    if (Err != 0) {
      DEBUG((DEBUG_ERROR, "Fail to set new 'linux,initrd-end' (%a)\n", fdt_strerror(Err)));
    }
  }
  AddMemoryNode(Fdt);
  if (!AddReservations(Fdt)) {
    return EFI_SUCCESS;
  }
  const CpuCoreTable *CoreTable = (const CpuCoreTable *)FindConfigurationTable(gPlatformCoreTableGuid);
  if (CoreTable != nullptr && !AddCpuNodes(Fdt, CoreTable, Slots)) {
    return EFI_SUCCESS;
  }

  Fallback.Dismiss();
  if (FdtOwnedByLoader) {
    FreePages((VOID *)Loaded, EFI_SIZE_TO_PAGES(LoadedSize));
  }
  (void)fdt_pack(Fdt);
  Tree->Address = Start;
  Tree->Size = fdt_totalsize(Fdt);
  Tree->Pages = Base;
  Tree->PageCount = Pages;
  return EFI_SUCCESS;
}
