@echo off
rem Runs pelorn.exe from this folder by hand, in this folder as the task's
rem pelorn-task.exe does, with the settings of pelorn.env here (the file the
rem task reads), its lines in this window. Arguments go to pelorn.exe:
rem pelorn.cmd --help.
setlocal DisableDelayedExpansion
set "settings=%~dp0pelorn.env"
if not exist "%settings%" (
  echo pelorn.cmd: "%settings%" not found 1>&2
  exit /b 1
)
rem pelorn.env is UTF-8: it is read in code page 65001, and the console's
rem own code page is put back after.
set "codepage="
for /f "tokens=2 delims=:." %%c in ('chcp') do set "codepage=%%c"
chcp 65001 >nul 2>&1
rem Each NAME=value line sets NAME to the value as written (a FOR variable's
rem %, !, & and quotes are not interpreted), an empty value unsets it; lines
rem starting with # are skipped.
for /f "usebackq eol=# tokens=1,* delims==" %%a in ("%settings%") do set "%%a=%%b" 2>nul
if defined codepage chcp %codepage% >nul 2>&1
pushd "%~dp0"
"%~dp0pelorn.exe" %*
set "status=%ERRORLEVEL%"
popd
exit /b %status%
