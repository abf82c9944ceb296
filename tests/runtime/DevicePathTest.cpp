/*
 * Tests walking, measuring, copying, joining and creating binary device paths against byte
 * sequences built by hand. PathBytes assembles the input in a vector, the library functions run on
 * a pointer into it, and BytesOf turns their result back into a vector for comparison. The walking
 * tests need no firmware, while those that allocate derive from RuntimeTest, which supplies the
 * pool and fails on leaked blocks. Results from the library are therefore freed before a test
 * ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/DevicePathLib.h"
#include "runtime/Pool.h"
#include "tests/runtime/FakeFirmware.h"

namespace {

// Builds raw device paths node by node.
struct PathBytes {
  // Path() points into this vector, and adding a node may move its storage. Finish building a path
  // before taking a pointer to it.
  std::vector<UINT8> Bytes;
  // Returns the object itself so that calls can be chained. The stored length covers header and
  // body; tests that need a malformed node patch Bytes afterwards.
  PathBytes &Node(UINT8 Type, UINT8 SubType, std::vector<UINT8> Body) {
    UINTN Length = 4 + Body.size();
    Bytes.insert(Bytes.end(), {Type, SubType, (UINT8)Length, (UINT8)(Length >> 8)});
    Bytes.insert(Bytes.end(), Body.begin(), Body.end());
    return *this;
  }
  PathBytes &End() { return Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {}); }
  PathBytes &EndInstance() { return Node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, {}); }
  const EFI_DEVICE_PATH_PROTOCOL *Path() const {
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data());
  }
};

// Takes the length from the path itself, end node included. A null or malformed path has size 0
// and gives an empty vector.
std::vector<UINT8> BytesOf(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = GetDevicePathSize(Path);
  const auto *Data = reinterpret_cast<const UINT8 *>(Path);
  return std::vector<UINT8>(Data, Data + Size);
}

TEST(DevicePath, WalkAndSize) {
  PathBytes P;
  P.Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0x02, 0x1F})
      .Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, {5, 0})
      .End();
  const EFI_DEVICE_PATH_PROTOCOL *Node = P.Path();
  EXPECT_EQ(DevicePathType(Node), HARDWARE_DEVICE_PATH);
  EXPECT_EQ(DevicePathSubType(Node), HW_PCI_DP);
  EXPECT_EQ(DevicePathNodeLength(Node), 6u);
  Node = NextDevicePathNode(Node);
  EXPECT_EQ(DevicePathSubType(Node), MSG_VLAN_DP);
  EXPECT_FALSE(IsDevicePathEndType(Node));
  Node = NextDevicePathNode(Node);
  EXPECT_TRUE(IsDevicePathEnd(Node));
  // Two nodes of 6 bytes and an end node of 4.
  EXPECT_EQ(GetDevicePathSize(P.Path()), 16u);
  // A maximum of 0 sets no limit. Otherwise the whole path has to fit: 16 is just enough and 15
  // cuts into the end node.
  EXPECT_TRUE(IsDevicePathValid(P.Path(), 0));
  EXPECT_TRUE(IsDevicePathValid(P.Path(), 16));
  EXPECT_FALSE(IsDevicePathValid(P.Path(), 15));

  // An instance end does not end the path.
  PathBytes Multi;
  Multi.Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 0})
      .EndInstance()
      .Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {1, 0})
      .End();
  // 6 + 4 + 6 + 4: the walk counts the instance end and carries on to the end of the entire path.
  EXPECT_EQ(GetDevicePathSize(Multi.Path()), 20u);
  EXPECT_TRUE(IsDevicePathEndInstance(NextDevicePathNode(Multi.Path())));

  // A node shorter than its header would loop forever: invalid.
  PathBytes Broken;
  Broken.Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 0}).End();
  // Byte 2 is the low byte of the first node's length. The value 2 is smaller than the 4-byte
  // header, and 0 would not advance the walk at all.
  Broken.Bytes[2] = 2;
  EXPECT_EQ(GetDevicePathSize(Broken.Path()), 0u);
  Broken.Bytes[2] = 0;
  EXPECT_FALSE(IsDevicePathValid(Broken.Path(), 0));
  EXPECT_EQ(GetDevicePathSize(nullptr), 0u);

  UINT8 Node2[4];
  SetDevicePathEndNode(Node2);
  EXPECT_TRUE(IsDevicePathEnd(Node2));
  // The setter returns the length it was given and stores it low byte first, in bytes 2 and 3.
  EXPECT_EQ(SetDevicePathNodeLength(Node2, 0x1234), 0x1234);
  EXPECT_EQ(Node2[2], 0x34);
  EXPECT_EQ(Node2[3], 0x12);
}

// These functions allocate their results, so they need the fake boot services behind the pool.
class DevicePathPool : public RuntimeTest {};

TEST_F(DevicePathPool, DuplicateAndAppendHandleEnds) {
  PathBytes A, B, Empty;
  A.Node(ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0}).End();
  B.Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 3})
      .Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, std::vector<UINT8>(33, 7))
      .End();
  Empty.End();

  EFI_DEVICE_PATH_PROTOCOL *Copy = DuplicateDevicePath(A.Path());
  ASSERT_NE(Copy, nullptr);
  EXPECT_EQ(BytesOf(Copy), A.Bytes);
  EXPECT_NE((const void *)Copy, (const void *)A.Path());
  FreePool(Copy);

  // A joined path has a single end node: the first path loses its last 4 bytes and the second
  // keeps its own. Here that is 12 + 47 = 59 bytes.
  std::vector<UINT8> Joined(A.Bytes.begin(), A.Bytes.end() - 4);
  Joined.insert(Joined.end(), B.Bytes.begin(), B.Bytes.end());
  // A null path counts as an empty one on either side, and two nulls still give a valid path made
  // of an end node alone.
  struct Case {
    const EFI_DEVICE_PATH_PROTOCOL *First, *Second;
    std::vector<UINT8> Expected;
  } Cases[] = {
      {A.Path(), B.Path(), Joined},    {A.Path(), nullptr, A.Bytes},      {nullptr, B.Path(), B.Bytes},
      {nullptr, nullptr, Empty.Bytes}, {Empty.Path(), A.Path(), A.Bytes}, {A.Path(), Empty.Path(), A.Bytes},
  };
  for (const Case &C : Cases) {
    EFI_DEVICE_PATH_PROTOCOL *Result = AppendDevicePath(C.First, C.Second);
    ASSERT_NE(Result, nullptr);
    EXPECT_EQ(BytesOf(Result), C.Expected);
    FreePool(Result);
  }

  // Node append: the node goes before the end; an end node adds nothing.
  const EFI_DEVICE_PATH_PROTOCOL *Vlan = B.Path();
  // The pointer leads to the start of B, a 6-byte node with more nodes behind it. The append has
  // to copy that node alone and stop at its length.
  EFI_DEVICE_PATH_PROTOCOL *WithNode = AppendDevicePathNode(A.Path(), Vlan);
  ASSERT_NE(WithNode, nullptr);
  std::vector<UINT8> Expected(A.Bytes.begin(), A.Bytes.end() - 4);
  Expected.insert(Expected.end(), B.Bytes.begin(), B.Bytes.begin() + 6);
  Expected.insert(Expected.end(), {0x7F, 0xFF, 4, 0});
  EXPECT_EQ(BytesOf(WithNode), Expected);
  FreePool(WithNode);
  EFI_DEVICE_PATH_PROTOCOL *OnlyNode = AppendDevicePathNode(nullptr, Vlan);
  ASSERT_NE(OnlyNode, nullptr);
  // The 6-byte node plus a new 4-byte end node.
  EXPECT_EQ(GetDevicePathSize(OnlyNode), 10u);
  FreePool(OnlyNode);
  EFI_DEVICE_PATH_PROTOCOL *EndAppended = AppendDevicePathNode(A.Path(), Empty.Path());
  ASSERT_NE(EndAppended, nullptr);
  EXPECT_EQ(BytesOf(EndAppended), A.Bytes);
  FreePool(EndAppended);

  // Invalid input gives nothing rather than a copy of garbage.
  PathBytes Broken;
  Broken.Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 0}).End();
  Broken.Bytes[2] = 1;
  EXPECT_EQ(DuplicateDevicePath(Broken.Path()), nullptr);
  EXPECT_EQ(AppendDevicePath(A.Path(), Broken.Path()), nullptr);
  EXPECT_EQ(AppendDevicePathNode(Broken.Path(), Vlan), nullptr);

  // The inputs are valid here, so the null results come from the failed allocation.
  Fw.FailPoolAfter = 0;
  EXPECT_EQ(AppendDevicePath(A.Path(), B.Path()), nullptr);
  EXPECT_EQ(DuplicateDevicePath(A.Path()), nullptr);
}

TEST_F(DevicePathPool, CreateNodeAndFilePath) {
  EFI_DEVICE_PATH_PROTOCOL *Node =
      CreateDeviceNode(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH));
  ASSERT_NE(Node, nullptr);
  EXPECT_EQ(DevicePathNodeLength(Node), 20u);
  EXPECT_EQ(DevicePathSubType(Node), HW_VENDOR_DP);
  const UINT8 *Body = reinterpret_cast<const UINT8 *>(Node) + 4;
  // The fake pool fills new blocks with 0xAF, so zeros here show that the node's body is cleared
  // explicitly.
  EXPECT_EQ(std::vector<UINT8>(Body, Body + 16), std::vector<UINT8>(16, 0));
  FreePool(Node);
  // A length of 3 cannot hold the 4-byte header.
  EXPECT_EQ(CreateDeviceNode(1, 1, 3), nullptr);

  PathBytes Volume;
  Volume.Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, std::vector<UINT8>(16, 0xE7)).End();
  int Device = 0, Bare = 0;
  // The handle table keeps this pointer, so Volume must stay alive and unchanged while Device is
  // in use.
  Fw.AddProtocol(&Device, gEfiDevicePathProtocolGuid, (void *)Volume.Path());
  EFI_DEVICE_PATH_PROTOCOL *File = FileDevicePath(&Device, u"Image");
  ASSERT_NE(File, nullptr);
  std::vector<UINT8> Expected(Volume.Bytes.begin(), Volume.Bytes.end() - 4);
  // Length 16 is the header plus six 2-byte characters, the NUL included.
  Expected.insert(Expected.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 16, 0, 'I', 0, 'm', 0, 'a', 0, 'g',
                                   0, 'e', 0, 0, 0});
  Expected.insert(Expected.end(), {0x7F, 0xFF, 4, 0});
  EXPECT_EQ(BytesOf(File), Expected);
  EFI_DEVICE_PATH_PROTOCOL *FileNode = NextDevicePathNode(File);  // a writable path gives a writable node
  EXPECT_EQ(DevicePathSubType(FileNode), MEDIA_FILEPATH_DP);
  FreePool(File);

  // A handle without a path gives the file node alone.
  File = FileDevicePath(&Bare, u"a");
  ASSERT_NE(File, nullptr);
  EXPECT_EQ(GetDevicePathSize(File), 4u + 4u + 4u);
  FreePool(File);
  EXPECT_EQ(FileDevicePath(&Device, nullptr), nullptr);
  // Returns the installed pointer itself and not a copy, so it is not freed.
  EXPECT_EQ(DevicePathFromHandle(&Device), Volume.Path());
  EXPECT_EQ(DevicePathFromHandle(nullptr), nullptr);
}

}  // namespace
