#pragma once
// The simulation server's address space of the write tests, as a home's opcsim.xml: one writable
// real "Plant.Setpoint" (75 at the start) and "Writes", the number of client writes the server
// stored.
namespace kestrel::testing {

inline constexpr const char* kSetpointPlant = R"(<?xml version="1.0" encoding="UTF-8"?>
<opcsim vendor="test" namespace="hierarchical">
  <branch name="Plant">
    <item name="Setpoint" type="R8" signal="constant" value="75" access="rw"/>
  </branch>
  <item name="Writes" type="I4" signal="writes"/>
</opcsim>
)";

}  // namespace kestrel::testing
