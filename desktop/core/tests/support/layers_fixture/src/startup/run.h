#pragma once
#include "app/state.h"
#include "util/text.h"
