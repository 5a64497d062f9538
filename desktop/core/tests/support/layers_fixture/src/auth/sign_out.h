#pragma once
#include "windows/opener.h"
