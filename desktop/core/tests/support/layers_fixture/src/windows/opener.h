#pragma once
#include "auth/sign_out.h"
