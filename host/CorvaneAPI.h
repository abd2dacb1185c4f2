// Marks the functions and classes the host's libraries export to modules.
#pragma once

#define CORVANE_API __attribute__((visibility("default")))
