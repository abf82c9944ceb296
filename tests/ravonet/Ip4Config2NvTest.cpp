// The persisted configuration: its byte format, what loading takes from a
// variable and what it refuses, and one variable per controller.

#include "tests/ravonet/Config2Fixture.h"

namespace {

using namespace config2test;

class Ip4Config2NvTest : public Config2Test {
 protected:
  void SetStaticExample(Controller *C) {
    ASSERT_EQ(SetPolicy(C, Ip4Config2PolicyStatic), EFI_SUCCESS);
    ASSERT_EQ(SetManual(C, Addr(192, 168, 10, 12), Addr(255, 255, 255, 0)), EFI_SUCCESS);
    ASSERT_EQ(SetAddresses(C, Ip4Config2DataTypeGateway, {Addr(192, 168, 10, 1)}), EFI_SUCCESS);
    ASSERT_EQ(SetAddresses(C, Ip4Config2DataTypeDnsServer, {Addr(192, 168, 10, 8), Addr(192, 168, 10, 9)}),
              EFI_SUCCESS);
  }

  void ExpectStaticExampleLoaded(Controller *C) {
    EFI_STATUS Status;
    EXPECT_EQ(Get(C, Ip4Config2DataTypePolicy, &Status), Bytes({0, 0, 0, 0}));
    EXPECT_EQ(Get(C, Ip4Config2DataTypeManualAddress, &Status), Bytes({192, 168, 10, 12, 255, 255, 255, 0}));
    EXPECT_EQ(Get(C, Ip4Config2DataTypeGateway, &Status), Bytes({192, 168, 10, 1}));
    EXPECT_EQ(Get(C, Ip4Config2DataTypeDnsServer, &Status), Bytes({192, 168, 10, 8, 192, 168, 10, 9}));
    // Loaded and re-applied: the default interface has the address and the
    // gateway is a default route.
    Ip4Service *Service = ServiceOf(C);
    EXPECT_EQ(Service->State, ServiceConfigured);
    EXPECT_EQ(Service->DefaultInterface->Address, Ip(192, 168, 10, 12));
    EXPECT_EQ(Service->DefaultInterface->SubnetMask, Ip(255, 255, 255, 0));
    Info I = InterfaceInfo(C);
    ASSERT_EQ(I.Routes.size(), 2u);
    EXPECT_EQ(HostOrder(I.Routes[1].GatewayAddress), Ip(192, 168, 10, 1));
  }
};

TEST_F(Ip4Config2NvTest, FirstStartWritesTheDefault) {
  StartOne();
  UINT32 Attributes = 0;
  EXPECT_EQ(Variable(kNicMac, 0, &Attributes), kDefaultVariable);
  EXPECT_EQ(Attributes, 3u);
}

TEST_F(Ip4Config2NvTest, StaticExampleIsWrittenByteForByte) {
  Controller *C = StartOne();
  SetStaticExample(C);
  EXPECT_EQ(Variable(kNicMac), kStaticVariable);
  // Back to DHCP: the manual address, gateways and DNS servers are reset,
  // so only the policy remains.
  ASSERT_EQ(SetPolicy(C, Ip4Config2PolicyDhcp), EFI_SUCCESS);
  EXPECT_EQ(Variable(kNicMac), kDefaultVariable);
}

TEST_F(Ip4Config2NvTest, StaticExampleLoadsAndApplies) {
  ASSERT_EQ(StoreVariable(kNicMac, kStaticVariable), EFI_SUCCESS);
  Controller *C = StartOne();
  ExpectStaticExampleLoaded(C);
  EXPECT_EQ(Variable(kNicMac), kStaticVariable);  // loading does not rewrite
}

TEST_F(Ip4Config2NvTest, ChangedByteDeletesTheVariable) {
  for (size_t Index : {size_t(0), size_t(2), size_t(17), size_t(75)}) {
    SCOPED_TRACE(Index);
    Bytes Damaged = kStaticVariable;
    Damaged[Index] ^= 0x10;
    ASSERT_EQ(StoreVariable(kNicMac, Damaged), EFI_SUCCESS);
    Controller *C = StartOne();
    EXPECT_EQ(Variable(kNicMac), kDefaultVariable);
    EFI_STATUS Status;
    EXPECT_EQ(Get(C, Ip4Config2DataTypePolicy, &Status), Bytes({1, 0, 0, 0}));
    Get(C, Ip4Config2DataTypeManualAddress, &Status);
    EXPECT_EQ(Status, EFI_NOT_FOUND);
    EXPECT_NE(ServiceOf(C)->State, ServiceConfigured);
    Shutdown();
    Boot();
  }
}

TEST_F(Ip4Config2NvTest, ZeroRecordsIsValidAndLoadsNothing) {
  ASSERT_EQ(StoreVariable(kNicMac, {0xFF, 0xFF, 0x00, 0x00}), EFI_SUCCESS);
  Controller *C = StartOne();
  EXPECT_EQ(Variable(kNicMac), Bytes({0xFF, 0xFF, 0x00, 0x00}));
  EFI_STATUS Status;
  EXPECT_EQ(Get(C, Ip4Config2DataTypePolicy, &Status), Bytes({1, 0, 0, 0}));
}

TEST_F(Ip4Config2NvTest, PolicyRecordOfWrongSizeKeepsDhcpAndLoadsTheRest) {
  // The static example with an 8-byte policy record (its data now reaches
  // 4 bytes into nothing but the variable's end is still respected).
  Bytes Data = kStaticVariable;
  Data.insert(Data.end(), {0, 0, 0, 0});
  Data[8] = 8;
  Data = Sealed(Data);
  ASSERT_EQ(StoreVariable(kNicMac, Data), EFI_SUCCESS);
  Controller *C = StartOne();
  EFI_STATUS Status;
  EXPECT_EQ(Get(C, Ip4Config2DataTypePolicy, &Status), Bytes({1, 0, 0, 0}));
  // Loaded but refused by their handlers under DHCP: still reported.
  EXPECT_EQ(Get(C, Ip4Config2DataTypeManualAddress, &Status), Bytes({192, 168, 10, 12, 255, 255, 255, 0}));
  EXPECT_EQ(Get(C, Ip4Config2DataTypeDnsServer, &Status), Bytes({192, 168, 10, 8, 192, 168, 10, 9}));
  EXPECT_NE(ServiceOf(C)->State, ServiceConfigured);
}

// Records that reach outside the variable or name an item that is never
// stored are skipped; the valid ones still load. (Run under the sanitizer
// build this also shows the reader stays inside its buffer.)
TEST_F(Ip4Config2NvTest, BadRecordsAreSkipped) {
  struct Case {
    const char *Name;
    void (*Damage)(Bytes &);
    bool DnsLoads;  // the DNS record itself stays intact
  };
  const Case Cases[] = {
      // The DNS record is at offset 40: DataOffset 40, DataSize 44, DataType 48.
      {"type 5", [](Bytes &D) { D[48] = 5; }, false},
      {"type 0x10004", [](Bytes &D) { D[50] = 1; }, false},
      {"type 0 (volatile)", [](Bytes &D) { D[48] = 0; }, false},
      {"offset past the end", [](Bytes &D) { D[40] = 0xF0; }, false},
      {"size past the end", [](Bytes &D) { D[44] = 0x20; }, false},
      {"size wraps", [](Bytes &D) { D[44] = 0xFC, D[45] = 0xFF, D[46] = 0xFF, D[47] = 0xFF; }, false},
      {"record count beyond the variable", [](Bytes &D) { D[2] = 0xFF, D[3] = 0x7F; }, true},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    Bytes Data = kStaticVariable;
    K.Damage(Data);
    ASSERT_EQ(StoreVariable(kNicMac, Sealed(Data)), EFI_SUCCESS);
    Controller *C = StartOne();
    ASSERT_NE(ServiceOf(C), nullptr);
    EFI_STATUS Status;
    EXPECT_EQ(Get(C, Ip4Config2DataTypePolicy, &Status), Bytes({0, 0, 0, 0}));
    EXPECT_EQ(Get(C, Ip4Config2DataTypeManualAddress, &Status), Bytes({192, 168, 10, 12, 255, 255, 255, 0}));
    EXPECT_EQ(Get(C, Ip4Config2DataTypeGateway, &Status), Bytes({192, 168, 10, 1}));
    Bytes Dns = Get(C, Ip4Config2DataTypeDnsServer, &Status);
    if (K.DnsLoads) {
      EXPECT_EQ(Dns, Bytes({192, 168, 10, 8, 192, 168, 10, 9}));
    } else {
      EXPECT_EQ(Status, EFI_NOT_FOUND);
    }
    Info I = InterfaceInfo(C);
    EXPECT_EQ(I.Head.Name[0], u'e');  // a type-0 record never overwrites the interface information
    EXPECT_EQ(I.Head.HwAddressSize, 6u);
    Shutdown();
    Boot();
  }
}

// A record whose size is not what its item holds (one policy, whole manual
// addresses, whole gateway and DNS addresses) is skipped like the other bad
// records; the rest loads. A short manual address once loaded and then
// read whole by a default-address child's configuration.
TEST_F(Ip4Config2NvTest, RecordSizesMustFitTheirItems) {
  struct Case {
    size_t SizeField;  // offset of the record's DataSize in the static example
    UINT8 Size;
    EFI_IP4_CONFIG2_DATA_TYPE Skipped;
  };
  const Case Cases[] = {
      {20, 1, Ip4Config2DataTypeManualAddress},  {20, 4, Ip4Config2DataTypeManualAddress},
      {20, 7, Ip4Config2DataTypeManualAddress},  {20, 12, Ip4Config2DataTypeManualAddress},
      {32, 3, Ip4Config2DataTypeGateway},        {40 + 4, 2, Ip4Config2DataTypeDnsServer},
      {40 + 4, 6, Ip4Config2DataTypeDnsServer},  {8, 2, Ip4Config2DataTypePolicy},
  };
  const std::pair<EFI_IP4_CONFIG2_DATA_TYPE, Bytes> Loaded[] = {
      {Ip4Config2DataTypeManualAddress, {192, 168, 10, 12, 255, 255, 255, 0}},
      {Ip4Config2DataTypeGateway, {192, 168, 10, 1}},
      {Ip4Config2DataTypeDnsServer, {192, 168, 10, 8, 192, 168, 10, 9}},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(testing::Message() << "size field " << K.SizeField << " = " << int(K.Size));
    Bytes Data = kStaticVariable;
    Data[K.SizeField] = K.Size;
    ASSERT_EQ(StoreVariable(kNicMac, Sealed(Data)), EFI_SUCCESS);
    Controller *C = StartOne(false);
    Ip4Service *Service = ServiceOf(C);
    ASSERT_NE(Service, nullptr);
    EFI_STATUS Status;
    EXPECT_EQ(Get(C, Ip4Config2DataTypePolicy, &Status),
              Bytes({K.Skipped == Ip4Config2DataTypePolicy ? UINT8(1) : UINT8(0), 0, 0, 0}));
    for (const auto &[Type, Value] : Loaded) {
      Bytes Got = Get(C, Type, &Status);
      if (Type == K.Skipped) {
        EXPECT_EQ(Status, EFI_NOT_FOUND);
      } else {
        EXPECT_EQ(Got, Value);
      }
    }
    DefaultChild Child;
    EFI_STATUS Configured;
    ASSERT_EQ(Child.Create(BS(), Service, 17, &Configured), EFI_SUCCESS);
    Child.Destroy();
    Shutdown();
    Boot();
  }
}

TEST_F(Ip4Config2NvTest, ShortVariableAndUnknownPolicyAreRefused) {
  // Three bytes cannot hold a header: bad, deleted, replaced.
  ASSERT_EQ(StoreVariable(kNicMac, Sealed({0, 0, 0xFC})), EFI_SUCCESS);
  Controller *C = StartOne();
  EXPECT_EQ(Variable(kNicMac), kDefaultVariable);
  Shutdown();
  Boot();
  // A policy of 7 is skipped: the service stays under DHCP.
  Bytes Data = kDefaultVariable;
  Data[16] = 7;
  ASSERT_EQ(StoreVariable(kNicMac, Sealed(Data)), EFI_SUCCESS);
  C = StartOne();
  EFI_STATUS Status;
  EXPECT_EQ(Get(C, Ip4Config2DataTypePolicy, &Status), Bytes({1, 0, 0, 0}));
}

TEST_F(Ip4Config2NvTest, EachControllerHasItsOwnVariable) {
  constexpr Mac kOther = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
  Controller *First = AddNic(kNicMac);
  Controller *Second = AddNic(kOther);
  ASSERT_EQ(Connect(First), EFI_SUCCESS);
  ASSERT_EQ(Connect(Second), EFI_SUCCESS);
  SetStaticExample(First);
  EXPECT_EQ(Variable(kNicMac), kStaticVariable);
  EXPECT_EQ(Variable(kOther), kDefaultVariable);
  EXPECT_NE(ServiceOf(Second)->State, ServiceConfigured);
}

TEST_F(Ip4Config2NvTest, VlanControllerNamesItsVariableWithTheVlan) {
  Controller *C = AddNic(kNicMac, true, 100);
  ASSERT_EQ(Connect(C), EFI_SUCCESS);
  EXPECT_EQ(VariableName(kNicMac, 100), u"020000AB12CD\\0064");
  EXPECT_EQ(Variable(kNicMac, 100), kDefaultVariable);
  EXPECT_TRUE(Variable(kNicMac).empty());
}

TEST_F(Ip4Config2NvTest, RestartComesBackWithTheSameStaticConfiguration) {
  Controller *C = StartOne();
  SetStaticExample(C);
  Restart();
  C = StartOne();
  ExpectStaticExampleLoaded(C);
  EXPECT_EQ(Variable(kNicMac), kStaticVariable);
}

}  // namespace
