$pidToWait = 4242
$installer = '/home/o''brien/.config/keltrove-desktop-client/updates/Keltrove Setup 1.2.0.msi'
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
    Log "Starting MSI installer: $installer"
    $process = Start-Process -FilePath 'msiexec.exe' -ArgumentList @('/i', ('"' + $installer + '"'), '/passive', '/norestart') -Wait -PassThru
    Log "Installer exit code: $($process.ExitCode)"
    if ((@(0, 3010, 1641) -contains $process.ExitCode) -and (Test-Path -LiteralPath $relaunch)) {
        Log "Relaunching: $relaunch"
        Start-Process -FilePath $relaunch -WorkingDirectory (Split-Path -Parent $relaunch) | Out-Null
    } else {
        Log 'Skipping relaunch (installer failed or relaunch path missing)'
    }
} catch {
    Log "Exception: $($_.Exception.Message)"
} finally {
    Remove-Item -LiteralPath $scriptPath -ErrorAction SilentlyContinue
}
