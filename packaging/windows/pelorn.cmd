@echo off
rem Runs pelorn.exe from this folder with the settings below. This file
rem holds the API token: let only yourself read it (see README.txt).
setlocal

rem API token of the Hetzner Cloud project, with read and write rights.
rem Until it is set, every run stops at once with a configuration error.
set "HETZNER_TOKEN="
rem The host inside the zone: @ for the apex, a name such as vpn.
set "HOSTNAME=home"
rem The zone.
set "DOMAIN=example.com"
rem Time to live of the A and AAAA record sets in seconds.
set "TTL=300"
rem Optional: debug, info or warn (default warn: a good run prints nothing).
rem set "LOG_LEVEL=info"

"%~dp0pelorn.exe" %*
exit /b %ERRORLEVEL%
