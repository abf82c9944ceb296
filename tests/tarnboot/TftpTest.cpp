// The TFTP loader on the simulator: a controller on a virtual segment with
// the product's stack above it (Ravonet and NetworkStack's UDP4 and MTFTP4
// drivers, started as images), a scripted TFTP server, and a scripted
// DHCP4 service for the address half.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostfw/DevicePathBuilder.h"
#include "hostfw/Fixture.h"
#include "hostfw/net/Controller.h"
#include "hostfw/net/Segment.h"
#include "hostfw/hii/PlatformHii.h"
#include "hostfw/netstack/NetworkStack.h"
#include "hostfw/tftp/TftpServer.h"
#include "runtime/DevicePathLib.h"
#include "runtime/Globals.h"
#include "runtime/Print.h"
#include "tarnboot/Tarnboot.h"
#include "tarnboot/TftpLoader.h"
#include "uefi/Dhcp4.h"

// Declared outside the unnamed namespace so that it links to the driver's own entry point. SetUp
// registers it as the image "Ravonet".
EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

using hostfw::DevicePathBuilder;
using hostfw::FirmwareTest;
using hostfw::net::Ipv4;
using hostfw::net::Mac;

constexpr Mac kClientMac = {0x02, 0, 0, 0, 0, 0x10};
constexpr Mac kServerMac = {0x02, 0, 0, 0, 0, 0x20};
// Client and server share one /24, so the transfers need no gateway.
constexpr Ipv4 kClientIp = {10, 0, 0, 2};
constexpr Ipv4 kServerIp = {10, 0, 0, 1};
constexpr Ipv4 kMask = {255, 255, 255, 0};

// A linear congruential generator. The byte comes from bits 16 to 23, because the low bits of such
// a generator repeat after very few steps, and a lost or swapped block could then go unseen.
std::vector<uint8_t> Pattern(size_t Size, uint32_t Seed = 7) {
  std::vector<uint8_t> Bytes(Size);
  uint32_t X = Seed;
  for (auto &B : Bytes) {
    X = X * 1103515245u + 12345u;
    B = static_cast<uint8_t>(X >> 16);
  }
  return Bytes;
}

std::string Backspaces(size_t Count) { return std::string(Count, '\b'); }

// What the loader says before it asks the server (the default profile's
// four tries of two seconds).
std::string Asking(const std::string &File) {
  // The exact text matters: several tests compare the whole console with it, so a changed retry
  // profile has to be changed here too.
  return "Asking the TFTP server 10.0.0.1 for <" + File + "> (4 tries of 2 s)\n";
}
const std::string kWaitingForDhcp = "Waiting for a DHCP lease (4 tries of 3 s)\n";

// The progress bar filled to Filled of 40 and its counter of KiB.
std::string Bar(size_t Filled, int KiB) {
  // The 40 cells are indexes 1 to 40 between the brackets, and the arrow takes the last filled
  // one: Filled 11 gives ten '=' and '>' at index 11. The counter is padded to 7 places, so a line
  // is 42 + 1 + 7 + 3 = 53 characters, the number of backspaces that precede each redraw.
  std::string Line = "[" + std::string(40, ' ') + "]";
  for (size_t At = 1; At < Filled; At++) Line[At] = '=';
  if (Filled != 0) Line[Filled] = '>';
  std::string Count = std::to_string(KiB);
  return Line + " " + std::string(7 - Count.size(), ' ') + Count + " Kb";
}

// The search resumes behind each match, so matches do not overlap. Counting runs of backspaces
// this way gives the number of redraws.
size_t CountOf(const std::string &Text, const std::string &Piece) {
  size_t N = 0;
  for (size_t At = Text.find(Piece); At != std::string::npos; At = Text.find(Piece, At + Piece.size())) N++;
  return N;
}

// A scripted DHCP4 service: answers as told and records what it was asked.
struct FakeDhcp {
  struct ChildRec {
    // It has to stay the first member, because Of casts the protocol pointer straight back to the
    // record around it.
    EFI_DHCP4_PROTOCOL Protocol;  // first
    FakeDhcp *Owner;
    EFI_HANDLE Handle;
  };
  EFI_SERVICE_BINDING_PROTOCOL Sb{};
  EFI_STATUS CreateStatus = EFI_SUCCESS;
  EFI_STATUS ConfigureStatus = EFI_SUCCESS;
  EFI_STATUS StartStatus = EFI_SUCCESS;
  EFI_DHCP4_STATE StateAfterStart = Dhcp4Bound;
  // Start moves this to StateAfterStart only when StartStatus is success, and Stop moves it back.
  // A test that wants a lease already running sets it by hand.
  EFI_DHCP4_STATE State = Dhcp4Stopped;
  Ipv4 Client = kClientIp, Mask = kMask, Router = {10, 0, 0, 254};
  std::vector<std::unique_ptr<ChildRec>> Children;
  int Stops = 0, Starts = 0, Created = 0;
  std::vector<uint8_t> RequestedOptions;  // the option bytes of Configure
  std::vector<UINT32> DiscoverTimeouts, RequestTimeouts;  // of Configure, one per try

  static FakeDhcp *Of(EFI_SERVICE_BINDING_PROTOCOL *This) {
    // The service binding is embedded in the fake, so its address less the member's offset is the
    // fake itself. This holds only for the Sb inside a FakeDhcp, not for a copy of it.
    return reinterpret_cast<FakeDhcp *>(reinterpret_cast<char *>(This) - offsetof(FakeDhcp, Sb));
  }
  static FakeDhcp *Of(EFI_DHCP4_PROTOCOL *This) { return reinterpret_cast<ChildRec *>(This)->Owner; }

  void Install(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Controller) {
    // The callbacks are lambdas without captures, since the protocol tables take plain function
    // pointers. Each finds its state again through Of and the protocol pointer it is passed.
    Sb.CreateChild = [](EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Child) -> EFI_STATUS {
      FakeDhcp *F = Of(This);
      // A scripted failure returns before anything is installed or counted, so Created stays 0 and
      // there is nothing to destroy.
      if (F->CreateStatus != EFI_SUCCESS) return F->CreateStatus;
      auto C = std::make_unique<ChildRec>();
      std::memset(&C->Protocol, 0, sizeof(C->Protocol));
      C->Owner = F;
      C->Protocol.GetModeData = [](EFI_DHCP4_PROTOCOL *P, EFI_DHCP4_MODE_DATA *M) -> EFI_STATUS {
        FakeDhcp *F = Of(P);
        std::memset(M, 0, sizeof(*M));
        M->State = F->State;
        std::memcpy(&M->ClientAddress, F->Client.data(), 4);
        std::memcpy(&M->SubnetMask, F->Mask.data(), 4);
        std::memcpy(&M->RouterAddress, F->Router.data(), 4);
        return EFI_SUCCESS;
      };
      C->Protocol.Configure = [](EFI_DHCP4_PROTOCOL *P, const EFI_DHCP4_CONFIG_DATA *Cfg) -> EFI_STATUS {
        FakeDhcp *F = Of(P);
        // Keeps the option as it would go on the wire: code, length, then Length data bytes. A
        // two-byte option gives 2 + 2 = 4 bytes. With any other option count, the earlier record
        // stays.
        if (Cfg != nullptr && Cfg->OptionCount == 1) {
          const EFI_DHCP4_PACKET_OPTION *O = Cfg->OptionList[0];
          F->RequestedOptions.assign(&O->OpCode, &O->OpCode + 2 + O->Length);
        }
        // A null configuration resets the child in UEFI. It leaves the recorded timeouts alone, so
        // a test can still read them after the loader has cleaned up.
        if (Cfg != nullptr) {
          F->DiscoverTimeouts.assign(Cfg->DiscoverTimeout, Cfg->DiscoverTimeout + Cfg->DiscoverTryCount);
          F->RequestTimeouts.assign(Cfg->RequestTimeout, Cfg->RequestTimeout + Cfg->RequestTryCount);
        }
        return F->ConfigureStatus;
      };
      C->Protocol.Start = [](EFI_DHCP4_PROTOCOL *P, EFI_EVENT) -> EFI_STATUS {
        FakeDhcp *F = Of(P);
        // Counted before the scripted status is looked at, so a Start that fails counts as well.
        // The failure test relies on this to expect a Stop after it.
        F->Starts++;
        if (F->StartStatus == EFI_SUCCESS) F->State = F->StateAfterStart;
        return F->StartStatus;
      };
      C->Protocol.Stop = [](EFI_DHCP4_PROTOCOL *P) -> EFI_STATUS {
        Of(P)->Stops++;
        Of(P)->State = Dhcp4Stopped;
        return EFI_SUCCESS;
      };
      EFI_HANDLE H = nullptr;
      // A null handle asks the firmware to make a new one for this child. Its protocol pointer
      // lies in the heap record, which does not move when Children grows.
      EFI_STATUS S = gBS->InstallProtocolInterface(&H, &gEfiDhcp4ProtocolGuid, EFI_NATIVE_INTERFACE, &C->Protocol);
      if (S != EFI_SUCCESS) return S;
      C->Handle = H;
      *Child = H;
      F->Created++;
      F->Children.push_back(std::move(C));
      return EFI_SUCCESS;
    };
    Sb.DestroyChild = [](EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Child) -> EFI_STATUS {
      FakeDhcp *F = Of(This);
      for (auto It = F->Children.begin(); It != F->Children.end(); ++It) {
        if ((*It)->Handle != Child) continue;
        // The protocol is removed before the record is erased, as the handle still points into
        // that record. If removal fails, the record is kept and the status goes to the caller.
        EFI_STATUS S = gBS->UninstallProtocolInterface(Child, &gEfiDhcp4ProtocolGuid, &(*It)->Protocol);
        if (S != EFI_SUCCESS) return S;
        F->Children.erase(It);
        return EFI_SUCCESS;
      }
      return EFI_NOT_FOUND;
    };
    // The call takes the handle by address and makes a new one only for null, so a copy of the
    // controller's handle adds the protocol to the controller.
    EFI_HANDLE H = Controller;
    ASSERT_EQ(EFI_SUCCESS, Bs->InstallProtocolInterface(&H, &gEfiDhcp4ServiceBindingProtocolGuid,
                                                        EFI_NATIVE_INTERFACE, &Sb));
  }
};

class TftpTest : public FirmwareTest {
 protected:
  // Some tests call TearDown and SetUp again for each row of a table, so everything a test can
  // change has to be rebuilt or reset in this pair.
  void SetUp() override {
    FirmwareTest::SetUp();
    gTarnbootImageHandle = Fw->CoreImage();
    Hii = std::make_unique<hostfw::PlatformHii>(*Fw);
    Seg = std::make_unique<hostfw::net::Segment>(*Fw, "tftp");
    Ctrl = hostfw::net::MakeController(*Fw, *Seg, kClientMac);
    ASSERT_NE(nullptr, Ctrl);
    // Ravonet and the network stack as a board loads them; connecting the
    // controller binds IPv4, then UDP4 and MTFTP4 above it.
    hostfw::ImageDesc Desc;
    // Loaded and started before the network stack, as the stack's drivers bind on top of what this
    // driver offers on the controller.
    Desc.Name = "Ravonet";
    Desc.Entry = DriverEntry;
    Desc.Driver = true;
    Fw->RegisterImage(Desc);
    ASSERT_EQ(EFI_SUCCESS, Fw->LoadImageByName("Ravonet", &RavonetImage));
    ASSERT_EQ(EFI_SUCCESS, BS()->StartImage(RavonetImage, nullptr, nullptr));
    // The scripted DHCP4 service is there first, so the stack's own DHCP4
    // driver leaves the controller to it.
    Dhcp = FakeDhcp();
    // Installs the address of the member's Sb, so Dhcp must be reset before this line and not
    // replaced until TearDown has uninstalled it.
    Dhcp.Install(BS(), Ctrl->Handle());
    ASSERT_EQ(EFI_SUCCESS, hostfw::StartNetworkStack(*Fw, &StackImage));
    // The last argument connects recursively, which brings up the drivers above the controller's
    // own as well.
    ASSERT_EQ(EFI_SUCCESS, BS()->ConnectController(Ctrl->Handle(), nullptr, nullptr, TRUE));
    Server = std::make_unique<hostfw::tftp::TftpServer>(*Seg, kServerMac, kServerIp);
  }
  void TearDown() override {
    // The ceiling is a global that outlives the fixture, so a test that lowers it would otherwise
    // change the tests after it.
    gTftpBufferCeiling = TftpBufferCeiling;
    // These checks come before the drivers are unloaded, because unloading could itself remove
    // what a download left behind and hide the leak.
    EXPECT_EQ(0u, HandlesWith(gEfiMtftp4ProtocolGuid)) << "MTFTP4 children left";
    EXPECT_TRUE(Dhcp.Children.empty()) << "DHCP4 children left";
    EXPECT_EQ(0u, Fw->LivePages()) << "pages left";
    EFI_HANDLE H = Ctrl->Handle();
    (void)BS()->UninstallProtocolInterface(H, &gEfiDhcp4ServiceBindingProtocolGuid, &Dhcp.Sb);
    // The stack goes as it came; then nothing of it is left on the link.
    if (StackImage != nullptr) {
      // Unloaded in the reverse order of loading: the stack sits on Ravonet, so it has to let go
      // of the controller first.
      EXPECT_EQ(EFI_SUCCESS, BS()->UnloadImage(StackImage));
      StackImage = nullptr;
    }
    if (RavonetImage != nullptr) {
      EXPECT_EQ(EFI_SUCCESS, BS()->UnloadImage(RavonetImage));
      RavonetImage = nullptr;
    }
    EXPECT_EQ(0u, Ctrl->MnpChildCount());
    EXPECT_EQ(0u, Ctrl->ArpChildCount());
    // The server and the controller were built on the segment, and the segment and HII on the
    // firmware, so they go before it does.
    Server.reset();
    Ctrl.reset();
    Seg.reset();
    Hii.reset();
    FirmwareTest::TearDown();
  }

  size_t HandlesWith(const EFI_GUID &Guid) {
    EFI_HANDLE *Handles = nullptr;
    UINTN Count = 0;
    // A failure here is the normal answer when no handle carries the protocol, hence 0. On success
    // the buffer comes from pool and belongs to the caller.
    if (BS()->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID *>(&Guid), nullptr, &Count, &Handles) !=
        EFI_SUCCESS) {
      return 0;
    }
    BS()->FreePool(Handles);
    return Count;
  }

  // Interface path / IPv4(...) / file path. Static: the node's addresses.
  std::vector<uint8_t> PathTo(const std::u16string &File, bool Static = true, Ipv4 Local = kClientIp,
                              Ipv4 Mask = kMask) {
    std::vector<uint8_t> Body;
    Body.insert(Body.end(), Local.begin(), Local.end());
    Body.insert(Body.end(), kServerIp.begin(), kServerIp.end());
    // Local port 0, remote port 69 (little-endian, TFTP), protocol 17 (UDP) and the static-address
    // flag. With the two addresses before it and the gateway and mask behind it, the body is 4 + 4
    // + 7 + 4 + 4 = 23 bytes.
    Body.insert(Body.end(), {0, 0, 69, 0, 17, 0, static_cast<uint8_t>(Static ? 1 : 0)});
    Body.insert(Body.end(), {0, 0, 0, 0});
    Body.insert(Body.end(), Mask.begin(), Mask.end());
    DevicePathBuilder B;
    B.Append(Fw->DevicePathOf(Ctrl->Handle()));
    // Taken before the IPv4 node is added, so it is the offset of that node. Load uses it to find
    // the remaining path, which is why each path handed to Load must come from PathTo.
    NicBytes = B.NodeBytes();
    B.Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Body).File(File);
    return B.Bytes();
  }

  // Takes the two steps a caller of the loader takes: asks whether it supports the path, then
  // loads with the same three arguments. Remaining points into Path, which must outlive the call.
  EFI_STATUS Load(const std::vector<uint8_t> &Path, EFI_PHYSICAL_ADDRESS *Image, UINTN *Size,
                  EFI_ALLOCATE_TYPE Type = AllocateAnyPages) {
    auto *Dp = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
    auto *Remaining = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data() + NicBytes);
    EXPECT_TRUE(TftpLoaderSupports(Dp, Ctrl->Handle(), Remaining));
    return TftpLoaderLoad(Dp, Ctrl->Handle(), Remaining, Type, Image, Size);
  }

  // Checks the content and the page count, then frees the pages so that TearDown finds none. The
  // count covers the whole firmware, so no other pages may be live at this point.
  void ExpectFile(EFI_PHYSICAL_ADDRESS Image, UINTN Size, const std::vector<uint8_t> &Want) {
    ASSERT_EQ(Want.size(), Size);
    EXPECT_EQ(0, std::memcmp(reinterpret_cast<void *>(Image), Want.data(), Want.size()));
    EXPECT_EQ(EFI_SIZE_TO_PAGES(Size), Fw->LivePages()) << "the pages beyond the file are given back";
    EXPECT_EQ(EFI_SUCCESS, BS()->FreePages(Image, EFI_SIZE_TO_PAGES(Size)));
  }

  // Declared in the order SetUp builds them. TearDown resets them explicitly, since they must be
  // gone before FirmwareTest::TearDown runs.
  std::unique_ptr<hostfw::PlatformHii> Hii;  // Ravonet's form needs the platform's HII services
  std::unique_ptr<hostfw::net::Segment> Seg;
  std::unique_ptr<hostfw::net::Controller> Ctrl;
  EFI_HANDLE RavonetImage = nullptr;
  EFI_HANDLE StackImage = nullptr;
  std::unique_ptr<hostfw::tftp::TftpServer> Server;
  FakeDhcp Dhcp;
  size_t NicBytes = 0;
};

TEST_F(TftpTest, SupportsOnlyAnIpv4NodeBeforeAFileOnAnMtftpHandle) {
  std::vector<uint8_t> Good = PathTo(u"kernel");
  auto *Dp = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Good.data());
  auto *Remaining = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Good.data() + NicBytes);
  EXPECT_TRUE(TftpLoaderSupports(Dp, Ctrl->Handle(), Remaining));
  EXPECT_FALSE(TftpLoaderSupports(Dp, Fw->CoreImage(), Remaining)) << "no MTFTP4 service binding";
  EXPECT_FALSE(TftpLoaderSupports(Dp, Ctrl->Handle(), NextDevicePathNode(Remaining))) << "file node first";

  // A complete 23-byte IPv4 body, so the missing file node is the only reason to refuse this path.
  std::vector<uint8_t> NoFile = DevicePathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, std::vector<uint8_t>(23)).Bytes();
  EXPECT_FALSE(TftpLoaderSupports(nullptr, Ctrl->Handle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(NoFile.data())));
  // The short IPv4 node of older paths lacks gateway and mask: not read past its end.
  std::vector<uint8_t> Short =
      DevicePathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, std::vector<uint8_t>(15)).File(u"k").Bytes();
  EXPECT_FALSE(TftpLoaderSupports(nullptr, Ctrl->Handle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Short.data())));
}

TEST_F(TftpTest, StaticNodeWithTsizeDrawsTheExactBar) {
  Server->Options().HonourBlockSize = false;  // 512-byte blocks: two bar steps
  // The file is exactly two blocks, so the arrow stands at cell 20 after 512 bytes and at cell 40
  // after 1024. In KiB, rounded down, that is 0 and then 1. TFTP ends such a file with an empty
  // third block, which must not draw again.
  std::vector<uint8_t> File = Pattern(1024);
  Server->AddFile("boot/kernel", File);
  Fw->ClearConsole();
  EFI_PHYSICAL_ADDRESS Image = 0;
  UINTN Size = 0;
  ASSERT_EQ(EFI_SUCCESS, Load(PathTo(u"boot/kernel"), &Image, &Size));
  const std::string Bar0 = "[" + std::string(40, ' ') + "]";
  const std::string Half = "[" + std::string(19, '=') + ">" + std::string(20, ' ') + "]";
  const std::string Full = "[" + std::string(39, '=') + ">]";
  EXPECT_EQ(Asking("boot/kernel") + "Downloading the file <boot/kernel> from the TFTP server\n" + Bar0 + "       0 Kb" +
                Backspaces(53) + Half + "       0 Kb" + Backspaces(53) + Full + "       1 Kb" + "\n",
            Fw->ConsoleUtf8());
  ExpectFile(Image, Size, File);
  EXPECT_EQ(0, Dhcp.Created) << "a static node makes no DHCP child";
  // One request asks for the size and the second fetches the file. The first carries all three
  // options, and its answer decides what the second may ask for.
  ASSERT_EQ(2u, Server->Requests().size());
  EXPECT_EQ("0", Server->Requests()[0].Options.at("tsize")) << "the size query";
  // The largest block that fits a 1500-byte packet: 1500 less 20 for the IPv4 header, 8 for UDP
  // and 4 for TFTP is 1468.
  EXPECT_EQ("1468", Server->Requests()[0].Options.at("blksize"));
  EXPECT_EQ("8", Server->Requests()[0].Options.at("windowsize"));
  // The server took the window only; the download asks for that alone.
  EXPECT_EQ((std::map<std::string, std::string>{{"windowsize", "8"}}), Server->Requests()[1].Options);
  EXPECT_EQ("octet", Server->Requests()[1].Mode);
  Fw->Advance(std::chrono::milliseconds(1));  // the last acknowledgement is on the wire
  EXPECT_EQ(kClientIp, Server->Requests()[1].Client);
  EXPECT_EQ(1u, Server->TransfersCompleted());
}

// Block size and window as the server and the link allow them; every file
// arrives whole, lost blocks included.
TEST_F(TftpTest, BlockSizeAndWindowAreNegotiatedAndFallBack) {
  // The block size follows the link: 1500 - 32 = 1468 and 1000 - 32 = 968. Without the option TFTP
  // uses 512-byte blocks, and without a window it acknowledges each block, which is a window of 1.
  // A server that refuses blksize with an error gets a download with no options at all.
  struct Case {
    const char *Name;
    uint32_t LinkPayload;  // the interface's largest payload
    bool ServerBlock, ServerWindow;
    std::string Refuse;
    uint32_t DropEvery;
    uint64_t Block, Window;  // what the download ran with
    std::map<std::string, std::string> DownloadOptions;
  } Cases[] = {
      {"both taken", 1500, true, true, "", 0, 1468, 8, {{"blksize", "1468"}, {"windowsize", "8"}}},
      {"both taken, every 7th block lost once", 1500, true, true, "", 7, 1468, 8,
       {{"blksize", "1468"}, {"windowsize", "8"}}},
      {"a smaller link", 1000, true, true, "", 0, 968, 8, {{"blksize", "968"}, {"windowsize", "8"}}},
      {"a server without blksize: 512 bytes", 1500, false, true, "", 0, 512, 8, {{"windowsize", "8"}}},
      {"a server without windowsize", 1500, true, false, "", 0, 1468, 1, {{"blksize", "1468"}}},
      {"a server that refuses blksize (error 8)", 1500, true, true, "blksize", 0, 512, 1, {}},
  };
  // 300000 bytes make 205 blocks of 1468, enough for many windows of 8 and, in the lossy case, for
  // many lost blocks.
  std::vector<uint8_t> File = Pattern(300000, 3);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each row starts on a fresh server, console and controller. TearDown also makes the leak
    // checks for the row before it.
    TearDown();
    SetUp();
    Ctrl->SetMaxPacketSize(C.LinkPayload);
    Server->Options().HonourBlockSize = C.ServerBlock;
    Server->Options().HonourWindowSize = C.ServerWindow;
    Server->Options().RefuseOption = C.Refuse;
    Server->Options().DropEveryNthData = C.DropEvery;
    Server->AddFile("initrd", File);
    EFI_PHYSICAL_ADDRESS Image = 0;
    UINTN Size = 0;
    ASSERT_EQ(EFI_SUCCESS, Load(PathTo(u"initrd"), &Image, &Size)) << Fw->ConsoleUtf8();
    ExpectFile(Image, Size, File);
    EXPECT_EQ(C.Block, Server->LastBlockSize());
    EXPECT_EQ(C.Window, Server->LastWindowSize());
    ASSERT_FALSE(Server->Requests().empty());
    // The last request is the download that ran, whether or not other requests came before it.
    EXPECT_EQ(C.DownloadOptions, Server->Requests().back().Options);
    if (C.DropEvery != 0) {
      EXPECT_GT(Server->Retransmissions(), 0u) << "nothing was lost";
    }
    // A refused option is part of the negotiation, so the fallback must not show the user an
    // error.
    EXPECT_EQ(std::string::npos, Fw->ConsoleUtf8().find("error")) << Fw->ConsoleUtf8();
  }
}

// The answer to the size query as servers may word it: option names are
// whole words in any case, and the download asks for each accepted option
// once, whatever the answer repeats.
TEST_F(TftpTest, SizeQueryAnswersAreReadByWholeNamesInAnyCase) {
  using Options = std::vector<std::pair<std::string, std::string>>;
  std::vector<uint8_t> File = Pattern(200000, 5);
  const std::string Size = std::to_string(File.size());
  // Announced and Download are what the loader should make of Answer. In the last row the first
  // blksize, 1024, wins over the later 600, and as no windowsize was answered the window is 1.
  struct Case {
    const char *Name;
    Options Answer;
    bool Announced;  // the size counts as announced: the bar, not the counter
    Options Download;
    uint64_t Block, Window;
  } Cases[] = {
      {"a longer name is another option", {{"tsizefoo", "1"}, {"blksize", "1468"}, {"windowsize", "8"}}, false,
       {{"blksize", "1468"}, {"windowsize", "8"}}, 1468, 8},
      {"names in capitals", {{"TSIZE", Size}, {"BlkSize", "1024"}, {"WINDOWSIZE", "4"}}, true,
       {{"blksize", "1024"}, {"windowsize", "4"}}, 1024, 4},
      {"a repeated block size", {{"tsize", Size}, {"blksize", "1024"}, {"blksize", "1024"}, {"windowsize", "8"}}, true,
       {{"blksize", "1024"}, {"windowsize", "8"}}, 1024, 8},
      {"a repeat with another value", {{"blksize", "1024"}, {"tsize", Size}, {"blksize", "600"}}, true,
       {{"blksize", "1024"}}, 1024, 1},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TearDown();
    SetUp();
    Server->Options().SizeQueryAnswer = C.Answer;
    Server->AddFile("initrd", File);
    Fw->ClearConsole();
    EFI_PHYSICAL_ADDRESS Image = 0;
    UINTN Loaded = 0;
    ASSERT_EQ(EFI_SUCCESS, Load(PathTo(u"initrd"), &Image, &Loaded)) << Fw->ConsoleUtf8();
    const std::string Out = Fw->ConsoleUtf8();
    // An empty bar is drawn only when the size is known, so its presence shows whether tsize was
    // recognised.
    EXPECT_EQ(C.Announced, Out.find("[" + std::string(40, ' ') + "]") != std::string::npos) << Out;
    // If "tsizefoo" were read as tsize, the announced size would be 1 byte and the 200000 bytes
    // would not fit.
    EXPECT_EQ(std::string::npos, Out.find("larger than expected")) << Out;
    EXPECT_EQ(2u, Server->Requests().size()) << "the size query and one download";
    // OptionList is compared rather than the Options map, because a map would hide an option that
    // was sent twice.
    EXPECT_EQ(C.Download, Server->Requests().back().OptionList);
    EXPECT_EQ(C.Block, Server->LastBlockSize());
    EXPECT_EQ(C.Window, Server->LastWindowSize());
    ExpectFile(Image, Loaded, File);
  }
}

TEST_F(TftpTest, ServerWithoutTsizeGetsTheCounterEvery50KiB) {
  Server->Options().AnnounceSize = false;
  Server->Options().HonourBlockSize = false;  // 512-byte blocks end each step exactly
  // 51200 bytes are 100 blocks of 512, so each step ends on a block. 3000000 / 51200 is 58.6,
  // which gives 58 updates, the last at 58 * 50 = 2900 KiB. The remaining bytes draw nothing.
  std::vector<uint8_t> File = Pattern(3000000);
  Server->AddFile("initrd", File);
  Fw->ClearConsole();
  EFI_PHYSICAL_ADDRESS Image = 0;
  UINTN Size = 0;
  ASSERT_EQ(EFI_SUCCESS, Load(PathTo(u"initrd"), &Image, &Size));
  std::string Out = Fw->ConsoleUtf8();
  EXPECT_EQ(0u, Out.find(Asking("initrd") + "Downloading the file <initrd> from the TFTP server\n    0 Kb"));
  EXPECT_EQ(58u, CountOf(Out, Backspaces(10))) << "one update per 51200 bytes";
  EXPECT_NE(std::string::npos, Out.find(Backspaces(10) + "   2900 Kb\n"));
  EXPECT_EQ(std::string::npos, Out.find('[')) << "no bar without a size";
  ExpectFile(Image, Size, File);
}

TEST_F(TftpTest, AnnouncedThreeMillionBytesFillsTheBar) {
  std::vector<uint8_t> File = Pattern(3000000);
  Server->AddFile("k", File);
  Fw->ClearConsole();
  EFI_PHYSICAL_ADDRESS Image = 0;
  UINTN Size = 0;
  ASSERT_EQ(EFI_SUCCESS, Load(PathTo(u"k"), &Image, &Size));
  // 3000000 / 4096 is 732.4, so the file needs 733 pages.
  EXPECT_EQ(733u, Fw->LivePages());
  std::string Out = Fw->ConsoleUtf8();
  // Each of the 40 steps stands for 75000 bytes, about 51 blocks of 1468, so no block skips a
  // step. The final counter is 3000000 / 1024, rounded down to 2929.
  EXPECT_EQ(40u, CountOf(Out, Backspaces(53))) << "one update per bar step";
  EXPECT_NE(std::string::npos, Out.find("[" + std::string(39, '=') + ">]    2929 Kb\n"));
  ExpectFile(Image, Size, File);
}

TEST_F(TftpTest, FileLargerThanAnnouncedIsRetriedWithTheNextStep) {
  // The server announces 1 MiB but sends 300000 bytes more, so the first buffer is too small and
  // the loader has to start the download again with a larger one.
  Server->Options().AnnouncedSize = 1u << 20;
  std::vector<uint8_t> File = Pattern((1u << 20) + 300000);
  Server->AddFile("big", File);
  Fw->ClearConsole();
  EFI_PHYSICAL_ADDRESS Image = 0;
  UINTN Size = 0;
  ASSERT_EQ(EFI_SUCCESS, Load(PathTo(u"big"), &Image, &Size));
  EXPECT_EQ(1u, CountOf(Fw->ConsoleUtf8(), "Downloading failed, file larger than expected.\n"));
  // Two downloads, the one that failed and the one that succeeded, with the failure message
  // printed once.
  EXPECT_EQ(2u, CountOf(Fw->ConsoleUtf8(), "Downloading the file <big>"));
  ExpectFile(Image, Size, File);
}

// Beyond the block-number rollover (65535 blocks of 512 bytes) and above
// the old 16 MiB limit: a kernel of a distribution's size arrives whole.
TEST_F(TftpTest, FileAbove32MiBArrivesWholeThroughTheRollover) {
  Server->Options().HonourBlockSize = false;
  // 34604242 bytes make 67587 blocks of 512. The block number on the wire has 16 bits, so it wraps
  // during this file, and a loader that placed data by the raw number would overwrite the start.
  std::vector<uint8_t> File = Pattern((33u << 20) + 1234, 99);
  Server->AddFile("vmlinuz", File);
  EFI_PHYSICAL_ADDRESS Image = 0;
  UINTN Size = 0;
  ASSERT_EQ(EFI_SUCCESS, Load(PathTo(u"vmlinuz"), &Image, &Size));
  EXPECT_GT(Server->HighestBlock(), 65536u);
  ExpectFile(Image, Size, File);
}

TEST_F(TftpTest, CeilingStopsGrowthAndRefusesLargerAnnouncements) {
  const std::string Limit = "The file is larger than the largest TFTP download, %lu MiB (TARNBOOT_TFTP_BUFFER_CEILING)\n";
  // Unannounced and larger than the ceiling: the 16 MiB try fails, no
  // larger buffer may be tried, the download ends with Buffer Too Small.
  gTftpBufferCeiling = 16u << 20;
  Server->Options().AnnounceSize = false;
  Server->AddFile("huge", Pattern(20u << 20));
  // A non-zero start value, so that the check for 0 below proves the loader cleared the address on
  // failure.
  EFI_PHYSICAL_ADDRESS Image = 0x1234;
  UINTN Size = 0;
  Fw->ClearConsole();
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, Load(PathTo(u"huge"), &Image, &Size));
  EXPECT_EQ(0u, Image);
  // The single message shows that no second try was made after the 16 MiB one.
  EXPECT_EQ(1u, CountOf(Fw->ConsoleUtf8(), "Downloading failed, file larger than expected.\n"));
  EXPECT_NE(std::string::npos,
            Fw->ConsoleUtf8().find("The file is larger than the largest TFTP download, 16 MiB "
                                   "(TARNBOOT_TFTP_BUFFER_CEILING)\nFailed to download the file - Error=Buffer Too "
                                   "Small\n"));

  gTftpBufferCeiling = 32u << 20;
  // An announcement above the ceiling fails before any page or transfer.
  Server->Options().AnnounceSize = true;
  // One byte above the ceiling, the smallest announcement that has to be refused.
  Server->Options().AnnouncedSize = (32u << 20) + 1;
  // The server has already recorded the requests of the first half, so only the difference counts.
  size_t RequestsBefore = Server->Requests().size();
  Fw->ClearConsole();
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, Load(PathTo(u"huge"), &Image, &Size));
  EXPECT_EQ(RequestsBefore + 1, Server->Requests().size()) << "the size query, and no download";
  EXPECT_EQ(Asking("huge") +
                "The file is larger than the largest TFTP download, 32 MiB (TARNBOOT_TFTP_BUFFER_CEILING)\n"
                "Failed to download the file - Error=Buffer Too Small\n",
            Fw->ConsoleUtf8());
}

TEST_F(TftpTest, DhcpNodeTakesTheLeaseAndStopsItAgain) {
  std::vector<uint8_t> File = Pattern(700);
  Server->AddFile("dtb", File);
  // Differs from kClientIp, so the client address seen by the server can only have come from the
  // lease.
  Dhcp.Client = {10, 0, 0, 77};
  EFI_PHYSICAL_ADDRESS Image = 0;
  UINTN Size = 0;
  Fw->ClearConsole();
  ASSERT_EQ(EFI_SUCCESS, Load(PathTo(u"dtb", /*Static=*/false, Ipv4{}, Ipv4{}), &Image, &Size));
  ExpectFile(Image, Size, File);
  // DHCP option 55, the parameter request list, with two entries: 1 for the subnet mask and 3 for
  // the router.
  EXPECT_EQ((std::vector<uint8_t>{55, 2, 1, 3}), Dhcp.RequestedOptions);
  // Bounded by the profile: four tries of three seconds each way.
  EXPECT_EQ((std::vector<UINT32>{3, 3, 3, 3}), Dhcp.DiscoverTimeouts);
  EXPECT_EQ((std::vector<UINT32>{3, 3, 3, 3}), Dhcp.RequestTimeouts);
  // Position 0 fixes the order too: the lease is awaited before the server is asked.
  EXPECT_EQ(0u, Fw->ConsoleUtf8().find(kWaitingForDhcp + Asking("dtb")));
  EXPECT_EQ(1, Dhcp.Starts);
  EXPECT_EQ(1, Dhcp.Stops) << "the lease this download took is given up";
  ASSERT_FALSE(Server->Requests().empty());
  EXPECT_EQ((Ipv4{10, 0, 0, 77}), Server->Requests()[0].Client) << "the leased address is the station";
}

TEST_F(TftpTest, DhcpAlreadyStartedIsLeftRunning) {
  Server->AddFile("dtb", Pattern(10));
  Dhcp.StartStatus = EFI_ALREADY_STARTED;
  // With EFI_ALREADY_STARTED the fake's Start leaves State alone, so the lease that is already
  // there has to be set here.
  Dhcp.State = Dhcp4Bound;
  EFI_PHYSICAL_ADDRESS Image = 0;
  UINTN Size = 0;
  ASSERT_EQ(EFI_SUCCESS, Load(PathTo(u"dtb", false, Ipv4{}, Ipv4{}), &Image, &Size));
  // A lease this download did not start may be in use by others, so the loader must not stop it.
  EXPECT_EQ(0, Dhcp.Stops);
  EXPECT_EQ(EFI_SUCCESS, BS()->FreePages(Image, EFI_SIZE_TO_PAGES(Size)));
}

// A server that does not answer costs the size query's tries and no more:
// no download is tried after it.
TEST_F(TftpTest, SilentServerGivesUpAfterItsTries) {
  Server->Options().Silent = true;
  Server->AddFile("kernel", Pattern(5000));
  EFI_PHYSICAL_ADDRESS Image = 0;
  UINTN Size = 0;
  // Measured on the simulator's clock, so the waiting costs no real time.
  hostfw::Ticks Start = Fw->Now();
  EXPECT_EQ(EFI_TIMEOUT, Load(PathTo(u"kernel"), &Image, &Size));
  double Seconds = double(Fw->Now() - Start) / hostfw::kTicksPerSecond;
  EXPECT_GE(Seconds, 4 * 2.0);
  // Four tries of two seconds are 8 s. The extra second leaves room for small delays but not for
  // another try, so a download started after the failed query would exceed it.
  EXPECT_LE(Seconds, 4 * 2.0 + 1.0);
  EXPECT_EQ(4u, Server->Requests().size()) << "the size query, tried four times, and no download";
}

TEST_F(TftpTest, NonDataPacketsDoNotMoveTheBarAndErrorsAreKept) {
  TftpTransfer Transfer = {{1000, 0, 0}, 0, {}};
  EFI_MTFTP4_TOKEN Token{};
  // The callback gets only the token, and finds the transfer it reports on through Context.
  Token.Context = &Transfer;
  // The first two bytes of a TFTP packet are its big-endian opcode: 6 for an option
  // acknowledgement, 4 for an acknowledgement, 5 for an error and 3 for data. The error's next two
  // bytes are its code, here 1.
  const uint8_t Oack[] = {0, 6, 't', 's', 'i', 'z', 'e', 0, '1', '0', '0', '0', 0};
  const uint8_t Ack[] = {0, 4, 0, 1};
  const uint8_t Error[] = {0, 5, 0, 1, 'n', 'o', '\n', 0};
  Fw->ClearConsole();
  for (auto [Bytes, Length] : {std::pair{Oack, sizeof(Oack)}, std::pair{Ack, sizeof(Ack)},
                               std::pair{Error, sizeof(Error)}}) {
    // Any other status from this callback makes MTFTP4 abort the transfer, so even packets that
    // count nothing have to return success.
    EXPECT_EQ(EFI_SUCCESS, ShowTftpProgress(nullptr, &Token, static_cast<UINT16>(Length),
                                            reinterpret_cast<EFI_MTFTP4_PACKET *>(const_cast<uint8_t *>(Bytes))));
  }
  EXPECT_EQ("", Fw->ConsoleUtf8());
  EXPECT_EQ(0u, Transfer.Progress.ReceivedBytes);
  // The error is kept for the console, its control characters made harmless.
  EXPECT_EQ(1u, Transfer.ErrorCode);
  // The newline in "no\n" has become a question mark, so a server's text cannot disturb the
  // console.
  EXPECT_STREQ("no?", Transfer.ErrorText);
  // A data packet shorter than its header counts nothing either.
  const uint8_t Stub[] = {0, 3, 0};
  // Opcode and block number take 4 bytes. Subtracting them from a length of 3 without a check
  // would wrap to a huge byte count.
  EXPECT_EQ(EFI_SUCCESS, ShowTftpProgress(nullptr, &Token, 3, reinterpret_cast<EFI_MTFTP4_PACKET *>(const_cast<uint8_t *>(Stub))));
  EXPECT_EQ(0u, Transfer.Progress.ReceivedBytes);
  // An error text longer than the record is cut, never overrun.
  std::vector<uint8_t> Long = {0, 5, 0, 2};
  Long.insert(Long.end(), 500, 'x');
  Long.push_back(0);
  EXPECT_EQ(EFI_SUCCESS, ShowTftpProgress(nullptr, &Token, static_cast<UINT16>(Long.size()),
                                          reinterpret_cast<EFI_MTFTP4_PACKET *>(Long.data())));
  // The last byte of the record is kept for the terminator. The new text also replaces the "no?"
  // of the earlier error.
  EXPECT_EQ(std::string(kTftpErrorTextSize - 1, 'x'), Transfer.ErrorText);
}

// Every failure prints its messages, ends with the final line and leaves
// no page, child or protocol opening behind (TearDown checks those).
TEST_F(TftpTest, EveryFailurePrintsItsMessagesAndLeavesNothingBehind) {
  struct Case {
    const char *Name;
    // Runs after SetUp, on the server and DHCP service just built. Empty where the path alone
    // causes the failure.
    std::function<void()> Arrange;
    bool Static;
    EFI_STATUS Expected;
    // For the server that stops, three blocks of 1468 are 4404 of 5000 bytes. The bar's cells are
    // 1468 * 40 / 5000 = 11, then 23, then 35, all rounded down, and the KiB are 1, 2 and 4. Where
    // the download itself is refused, DenyAfterRequests = 1 lets the size query pass first.
    std::string Messages;  // everything before the final line
    // The defaults let a row name a file or an address only where that is what fails.
    std::u16string File = u"kernel";
    Ipv4 StaticIp = kClientIp;
  } Cases[] = {
      {"no DHCP child", [this] { Dhcp.CreateStatus = EFI_OUT_OF_RESOURCES; }, false, EFI_OUT_OF_RESOURCES,
       "Unable to open DHCP4 protocol\n"},
      // The download's first allocation is the MTFTP4 child's record.
      {"no MTFTP4 child", [this] { Fw->FailAllocation(1); }, true, EFI_OUT_OF_RESOURCES,
       "Unable to open MTFTP4 protocol\n"},
      {"DHCP refuses its configuration", [this] { Dhcp.ConfigureStatus = EFI_INVALID_PARAMETER; }, false,
       EFI_INVALID_PARAMETER, "Error while configuring the DHCP4 protocol\n"},
      {"DHCP cannot start", [this] { Dhcp.StartStatus = EFI_NO_RESPONSE; }, false, EFI_NO_RESPONSE,
       kWaitingForDhcp + "DHCP configuration failed\n"},
      {"DHCP not bound", [this] { Dhcp.StateAfterStart = Dhcp4Selecting; }, false, EFI_TIMEOUT,
       kWaitingForDhcp + "DHCP configuration failed\n"},
      {"bad static address", nullptr, true, EFI_INVALID_PARAMETER, "Error while configuring the MTFTP4 protocol\n",
       u"kernel", Ipv4{0, 0, 0, 0}},
      {"no memory for the file", [this] { Server->Options().AnnouncedSize = 300u << 20; }, true,
       EFI_OUT_OF_RESOURCES, Asking("kernel") + "Failed to allocate space for image\n"},
      {"file not found: the server's text", nullptr, true, EFI_TFTP_ERROR,
       Asking("missing") + "TFTP server error 1: File not found\n", u"missing"},
      {"refused during the download: the server's text", [this] { Server->Options().DenyAfterRequests = 1; }, true,
       EFI_TFTP_ERROR,
       Asking("kernel") + "Downloading the file <kernel> from the TFTP server\n\nTFTP server error 2: Access violation\n"},
      {"silent server", [this] { Server->Options().Silent = true; }, true, EFI_TIMEOUT,
       Asking("kernel") + "No answer from the TFTP server 10.0.0.1\n"},
      // Every answer names an option nobody asked for: the size query
      // counts as unanswered, the download fails.
      {"an answer the protocol does not allow", [this] { Server->Options().ExtraOackOption = "rollover"; }, true,
       EFI_PROTOCOL_ERROR, Asking("kernel") + "Downloading the file <kernel> from the TFTP server\n\n"},
      // Three blocks of 1468 bytes of the 5000, then nothing.
      {"a server that stops in the middle", [this] { Server->Options().StopAfterBlocks = 3; }, true, EFI_TIMEOUT,
       Asking("kernel") + "Downloading the file <kernel> from the TFTP server\n" + Bar(0, 0) + Backspaces(53) +
           Bar(11, 1) + Backspaces(53) + Bar(23, 2) + Backspaces(53) + Bar(35, 4) +
           "\nThe TFTP server 10.0.0.1 stopped sending <kernel> after 4404 bytes (no answer to 4 tries of 2 s)\n"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TearDown();
    SetUp();
    Server->AddFile("kernel", Pattern(5000));
    if (C.Arrange) {
      C.Arrange();
    }
    // Cleared after the setup, since the console is compared as a whole and may hold only what the
    // loader prints.
    Fw->ClearConsole();
    // Again a non-zero start value, to show that every failure sets the address to 0.
    EFI_PHYSICAL_ADDRESS Image = 0x5000;
    UINTN Size = 0;
    // A DHCP row carries zero addresses in its node, as the lease has to supply them.
    std::vector<uint8_t> Path = C.Static ? PathTo(C.File, true, C.StaticIp) : PathTo(C.File, false, Ipv4{}, Ipv4{});
    EXPECT_EQ(C.Expected, Load(Path, &Image, &Size));
    EXPECT_EQ(0u, Image);
    // An exact comparison, so a missing, repeated or extra message fails as well as a wrong one.
    EXPECT_EQ(C.Messages + "Failed to download the file - Error=" + StatusToText(C.Expected) + "\n",
              Fw->ConsoleUtf8());
    // Rows that fail while creating or configuring the child never reach Start, so no Stop is
    // demanded of them. A Start that fails still needs one, because the child was configured by
    // then.
    if (!C.Static && Dhcp.Created != 0 && Dhcp.Starts != 0) {
      EXPECT_EQ(1, Dhcp.Stops) << "the DHCP this download configured is stopped";
    }
  }
}

}  // namespace
