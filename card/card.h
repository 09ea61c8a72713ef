// Token access, for its callers in one include: result codes (status.h), the PC/SC card
// session (session.h), the token's command set (commands.h) and the administrator
// cryptogram (cryptogram.h). Nothing here throws; every outcome is a TokenStatus.
#pragma once

#include "card/commands.h"
#include "card/cryptogram.h"
#include "card/session.h"
#include "card/status.h"
