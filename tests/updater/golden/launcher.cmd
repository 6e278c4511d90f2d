@echo off
echo [%date% %time%] launcher started pid=4242 >> "%~dp0apply-update-4242.log"
start "" /MIN powershell.exe -NoProfile -ExecutionPolicy Bypass -File "%~dp0apply-update-4242.ps1"
echo [%date% %time%] launcher dispatched powershell >> "%~dp0apply-update-4242.log"
