import 'package:flutter/material.dart';
part 'gen.g.dart';
/* class Hidden {} */
class CounterBloc extends Bloc<CounterEvent, int> with Mixin implements A, B<C> {
  CounterBloc() : super(0) {
    on<Increment>((event, emit) => emit(const CounterState(1)));
  }
}
@riverpod
Future<User> fetchUser(Ref ref) async {
  return ref.watch(repoProvider);
}
@riverpod
class UserRepo {}
typedef Json = Map<String, dynamic>;
typedef Handler = MyCallback;
final List<String> names = [];
UserRepo repo = UserRepo();
void openSettings(BuildContext context) {
  context.push('/settings/profile?tab=1');
  Navigator.push(context, MaterialPageRoute(builder: (_) => ProfileScreen()));
  context.go(Routes.home);
  context.read<AuthBloc>().add(LoggedOut());
}
extension StringX on String {}
extension  on int {}
  return repo.load();
