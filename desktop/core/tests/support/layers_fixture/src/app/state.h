#pragma once
#include "startup/run.h"
