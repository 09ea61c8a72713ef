// Between the process's protection and the locked heap for secrets, inside secrets/:
// ProtectProcess allows the heap, which the first secret then sets up. One file per platform
// defines it beside the heap (secure_memory_*.cpp).
#pragma once

void AllowSecretHeap();
