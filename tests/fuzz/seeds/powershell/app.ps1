. ./Util.ps1
class Shape { [int] Area() { return 1 } }
function Invoke-App {
  param([string]$Name)
  Get-Util -Name $Name
}
