#pragma once

#include <string>

// Test builds of the media helper only: what its confinement lets it do, tried from inside.
namespace cobaltmere::app::media {

// JSON: "socket" and "execve", the errno of an attempt at each (0 when it succeeded);
// "environment", the names of the helper's environment variables.
std::string probeConfinement();

}  // namespace cobaltmere::app::media
