#include "gui/frame_host.hpp"
