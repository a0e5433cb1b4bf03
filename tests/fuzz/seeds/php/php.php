<?php
namespace App;
class EventServiceProvider extends ServiceProvider {
  use Helpers;
  protected $listen = [
    OrderShipped::class => [ SendMail::class, LogIt::class ],
  ];
  public function boot(): void { parent::boot(); }
}
class OrderShipped {}
class SendMail {}
function helper() {}
