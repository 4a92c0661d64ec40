// SPDX-License-Identifier: MIT
// The adapter registry: one line per serial chip the lab makes.
#include "chips/registry.h"

#include <cctype>

// A new adapter: its file (chips/NAME.cc), which defines its gadget (one
// UsbAdapter, see usb_adapter.h) and its case table (usb_case_table.h); its
// two declarations and its line here; its driver's line in usb_modules.txt;
// and its file in the rig's source list (lab/CMakeLists.txt).
extern const UsbAdapter Ft232rAdapter;
extern const UsbAdapter Pl2303Adapter;
extern const UsbAdapter Cp2102Adapter;
extern const UsbAdapter Ch340Adapter;
extern const UsbAdapter Ft232hAdapter;
std::vector<AdapterCase> Ft232rCases();
std::vector<AdapterCase> Pl2303Cases();
std::vector<AdapterCase> Cp2102Cases();
std::vector<AdapterCase> Ch340Cases();
std::vector<AdapterCase> Ft232hCases();

namespace {

// Gadget n sits on dummy_hcd's controller n (dummy_udc.n), in this order.
constexpr RegisteredAdapter Registered[] = {
    {.chip = &Ft232rAdapter, .cases = Ft232rCases, .roles = ShownInDemo},
    {.chip = &Pl2303Adapter, .cases = Pl2303Cases, .roles = FirstReadMeasured | Contended},
    {.chip = &Cp2102Adapter, .cases = Cp2102Cases, .roles = RunTimeReference},
    {.chip = &Ch340Adapter, .cases = Ch340Cases},
    {.chip = &Ft232hAdapter, .cases = Ft232hCases},
};

}  // namespace

const std::span<const RegisteredAdapter> AdapterRegistry(Registered);

std::string ChipModel(const UsbAdapter& chip) {
  std::string model = chip.name;
  for (char& c : model) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return model;
}

std::string AdapterLine(const RegisteredAdapter& adapter) {
  std::string roles;
  for (const AdapterRoleName& role : AdapterRoleNames) {
    if ((adapter.roles & role.role) != 0) roles += (roles.empty() ? "" : ",") + std::string(role.name);
  }
  return std::string("name=") + adapter.chip->name + " model=" + ChipModel(*adapter.chip) +
         " driver=" + adapter.chip->driver +
         " module=" + adapter.chip->module + " roles=" + (roles.empty() ? "-" : roles);
}
