#pragma once
// What the office process holds: every document open in it, whoever opened it.
namespace officedocs {

// The documents open in the running office, kept templates included; -1 when none runs.
int OpenInOffice();

} // namespace officedocs
