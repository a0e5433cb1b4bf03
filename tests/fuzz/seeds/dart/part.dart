part of 'counter.dart';
@riverpod
class UserRepo {}
extension  on int {}
var (a, b) = p;
