unit Main;
interface
uses Util;
type
  TApp = class(TBase)
    procedure Run;
  end;
implementation
procedure TApp.Run;
begin
  inherited Run;
  Helper;
end;
end.
