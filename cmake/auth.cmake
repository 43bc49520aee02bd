# The maker's account service: its address (overridden at run time by SORVANEL_ACCOUNT_URL) and
# the host name that the connection message names.
set(SORVANEL_ACCOUNT_URL_DEFAULT "https://account.sorvanel.nl" CACHE STRING "Default account service address")
set(SORVANEL_ACCOUNT_HOST "account.sorvanel.nl" CACHE STRING "Account service host shown in the connection message")
target_compile_definitions(sorvanel_core PUBLIC
  SORVANEL_ACCOUNT_URL_DEFAULT="${SORVANEL_ACCOUNT_URL_DEFAULT}"
  SORVANEL_ACCOUNT_HOST="${SORVANEL_ACCOUNT_HOST}")
