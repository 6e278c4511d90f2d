$pidToWait = 4242
$installer = '/home/o''brien/.config/keltrove-desktop-client/updates/Keltrove Setup 1.2.0.exe'
$relaunch = '/opt/keltrove/keltrove-desktop'
$logPath = '/home/o''brien/.config/keltrove-desktop-client/updates/apply-update-4242.log'
$scriptPath = $MyInvocation.MyCommand.Path
function Log($msg) { try { Add-Content -LiteralPath $logPath -Value "[$(Get-Date -Format o)] $msg" -ErrorAction SilentlyContinue } catch {} }
try {
    Log "Waiting for PID $pidToWait to exit"
    $deadline = (Get-Date).AddSeconds(60)
    while (Get-Process -Id $pidToWait -ErrorAction SilentlyContinue) {
        if ((Get-Date) -gt $deadline) { Log 'Timeout waiting; forcing exit'; Stop-Process -Id $pidToWait -Force -ErrorAction SilentlyContinue; break }
        Start-Sleep -Milliseconds 250
    }
    Start-Sleep -Milliseconds 1500
    if (-not (Test-Path -LiteralPath $installer)) {
        Log "Installer not found at $installer"
        return
    }
    Log "Starting installer (visible, current user): $installer"
    # The installer runs visibly and without a silent switch: hidden silent
    # installations were stopped by SmartScreen or virus scanners without any
    # feedback to the user. It runs without elevation: it installs for the
    # current user, and an elevated run could install into an administrator's
    # profile instead of the signed-in user's.
    $process = Start-Process -FilePath $installer -Wait -PassThru
    Log "Installer exit code: $($process.ExitCode)"
    if ((@(0, 3010, 1641) -contains $process.ExitCode) -and (Test-Path -LiteralPath $relaunch)) {
        Log "Relaunching: $relaunch"
        Start-Process -FilePath $relaunch -WorkingDirectory (Split-Path -Parent $relaunch) | Out-Null
    } elseif (Test-Path -LiteralPath $relaunch) {
        Log 'Installer non-zero but relaunching old build so the user is not left without an app'
        Start-Process -FilePath $relaunch -WorkingDirectory (Split-Path -Parent $relaunch) | Out-Null
    } else {
        Log 'Skipping relaunch (relaunch path missing)'
    }
} catch {
    Log "Exception: $($_.Exception.Message)"
    if (Test-Path -LiteralPath $relaunch) {
        Start-Process -FilePath $relaunch -WorkingDirectory (Split-Path -Parent $relaunch) | Out-Null
    }
} finally {
    Remove-Item -LiteralPath $scriptPath -ErrorAction SilentlyContinue
}
