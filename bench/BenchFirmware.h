// Boot services for benchmarks: pool allocation over malloc, nothing else.
#pragma once

// Points gBS at the table; call once before any product code runs.
void BenchFirmwareInitialize();
