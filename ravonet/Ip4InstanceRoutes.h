// The own routes of one child instance: EFI_IP4_PROTOCOL.Routes and the
// route table its mode data reports.
#pragma once

#include "uefi/Ip4.h"

struct Ip4Instance;

EFI_STATUS EFIAPI Routes(EFI_IP4_PROTOCOL *This, BOOLEAN DeleteRoute, const EFI_IPv4_ADDRESS *SubnetAddress,
                         const EFI_IPv4_ADDRESS *SubnetMask, const EFI_IPv4_ADDRESS *GatewayAddress);
// Rebuilds the instance's RouteSnapshot from its table and the chained one,
// longest prefix first, in network byte order.
[[nodiscard]] EFI_STATUS Ip4RouteBuildEfiTable(Ip4Instance *IpInstance);
