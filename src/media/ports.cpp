#include "media/ports.hpp"
