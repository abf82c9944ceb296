// Invariant checks of the network library, compiled into debug builds only.
// A broken invariant stops the image at the fault instead of corrupting
// memory later.
#pragma once

#include "netlib/NetBuffer.h"
#include "runtime/Debug.h"

#ifdef NDEBUG
#define NET_CHECK(Condition) ((void)0)
#else
#define NET_CHECK(Condition)                       \
  do {                                             \
    if (!(Condition)) {                            \
      DebugAssert(__FILE__, __LINE__, #Condition); \
      __builtin_trap();                            \
    }                                              \
  } while (0)
#endif

// Checks the signature, the count and every block-op invariant of Nbuf.
inline void NetCheckBuffer(const NetBuffer *Nbuf) {
#ifndef NDEBUG
  NET_CHECK(Nbuf != nullptr && Nbuf->Signature == NET_BUF_SIGNATURE && Nbuf->RefCnt > 0);
  NET_CHECK(Nbuf->BlockOpNum >= 1);
  NET_CHECK(Nbuf->Vector != nullptr && Nbuf->Vector->Signature == NET_VECTOR_SIGNATURE &&
            Nbuf->Vector->RefCnt > 0);
  UINT64 Total = 0;
  for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
    const NetBlockOp *Op = &Nbuf->BlockOp[Index];
    NET_CHECK(Op->BlockHead <= Op->Head && Op->Head <= Op->Tail && Op->Tail <= Op->BlockTail);
    NET_CHECK((UINTN)(Op->Tail - Op->Head) == Op->Size);
    Total += Op->Size;
  }
  NET_CHECK(Total == Nbuf->TotalSize);
#else
  (void)Nbuf;
#endif
}
