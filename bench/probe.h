// The probe's gate, for PC/SC wrappers linked into a benchmark build of the desktop program
// (begin_gate.cpp): the benchmark arms it by name through the probe's input, the wrapped call
// then reports reaching it and waits until the benchmark releases it. Only in watch mode
// (startup_probe.cpp); never in the shipped program.
#pragma once

namespace probe {

// True once per arming of the gate `name` ("arm NAME" on the probe's input), false otherwise.
bool TakeGate(const char* name);
// Reports "tirva-probe EVENT TIME VALUE" and waits for "release" on the probe's input.
void PassGate(const char* event, long value);

}  // namespace probe
