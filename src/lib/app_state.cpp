#include "lib/app_state.hpp"
