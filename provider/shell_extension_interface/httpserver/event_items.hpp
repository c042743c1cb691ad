#pragma once

// One recorded event as the pages show it, on the events tab and among a path's events alike.

#include <ctemplate/template_dictionary.h>

#include "provider/telemetry/display.hpp"

namespace zx::skyfold::httpserver {

// Adds the event as an "ITEM" include of `parent`, which is the event's own section.
void fillEventItem(ctemplate::TemplateDictionary& parent, const telemetry::CollectorEvent& event);

}  // namespace zx::skyfold::httpserver
