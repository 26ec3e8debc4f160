@echo off
rem What the Task Scheduler task runs: one run of pelorn.cmd (which holds the
rem settings), appended to pelorn.log in this folder between a line with the
rem date and time and a line with the exit status. The task's own result is
rem that status.
setlocal
set "log=%~dp0pelorn.log"
>>"%log%" echo --- %DATE% %TIME%
call "%~dp0pelorn.cmd" >>"%log%" 2>&1
set "status=%ERRORLEVEL%"
>>"%log%" echo --- exit status %status%
exit /b %status%
